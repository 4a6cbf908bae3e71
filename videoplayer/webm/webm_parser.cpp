#include "videoplayer/webm/webm_parser.h"

#include <algorithm>
#include <cstring>

#include "runtime/kiv_memory.h"
#include "videoplayer/core/log_channel.h"
#include "videoplayer/core/factories.h"
#include "videoplayer/webm/webm_frame.h"
#include "videoplayer/webm/webm_stream_io.h"

namespace {

// 30 s of audio keeps the reader ahead of the decoder without holding a
// whole film in memory; without audio, 30 blocks do the same for video.
constexpr int64_t kAudioQueueSpan = 30 * int64_t(kNanosecondsPerSecond);
// The reader, held back by a full audio queue, is woken once the Vorbis
// decoder has taken a second of audio out of it, and then reads that second
// in one run, instead of waking for every packet the decoder takes.
constexpr int64_t kAudioQueueRefillSpan = kAudioQueueSpan - int64_t(kNanosecondsPerSecond);
// At a high bitrate 30 s of blocks is a lot of memory (45 MB at 12 Mb/s, a
// 4K stream): the lead is then as many seconds as this many bytes of the
// file hold at its mean rate, but never under kShortestAudioQueueSpan, which
// still rides out a slow read or a seek's catch-up.
constexpr uint64_t kLeadBytes = 4u << 20;
constexpr int64_t kShortestAudioQueueSpan = 2 * int64_t(kNanosecondsPerSecond);
constexpr uint32_t kVideoQueueFrames = 30;
// While audio is queued its span alone holds the reader back.
constexpr uint32_t kVideoQueueUnbounded = 0xFFFFFFFFu;
// A failed allocation is tried again this often before the reader gives up:
// enough for a passing shortage, and it never waits.
constexpr int kAllocationAttempts = 3;
// Real files end their blocks within a frame or two of the Duration; a
// second leaves room for rounding and long audio blocks.
constexpr MediaTime kLateBeyondDuration = kNanosecondsPerSecond;
constexpr uint32_t kOpusRate = 48000;
// A seek pre-roll longer than this is not believed (Opus asks for 80 ms): a
// hostile value would only make every seek decode that much more.
constexpr MediaTime kLongestSeekPreRoll = kNanosecondsPerSecond;
// The blocks of a WebM file are interleaved within a second or two of each
// other, whatever their track; one that lies further ahead of the block
// before it has a damaged timestamp, unless the stream goes on from there
// for as long again (a live stream that really jumped).
constexpr MediaTime kTimestampJump = 5 * kNanosecondsPerSecond;

}  // namespace

WebMParser::WebMParser(IKivStream* stream, uint32_t trackMask, int32_t audioTrackIndex,
                       bool loop, bool acceptMatroska)
    : m_stream(stream),
      m_requestedAudioTrack(audioTrackIndex),
      m_loop(loop),
      m_trackMask(trackMask),
      m_acceptMatroska(acceptMatroska) {
  bool queuesMade = true;
  if (trackMask & kTrackMaskVideo) {
    uint32_t limit = (trackMask & kTrackMaskAudio) ? kVideoQueueUnbounded : kVideoQueueFrames;
    m_videoQueue = KivNew<EncodedFrameQueue>("WebMParser.m_videoQueue", "WebMParser", __LINE__, limit);
    queuesMade = m_videoQueue != nullptr;
  }
  if (trackMask & kTrackMaskAudio) {
    m_audioQueue = KivNew<EncodedFrameQueue>("WebMParser.m_audioQueue", "WebMParser", __LINE__,
                                             SpanLimit{kAudioQueueSpan});
    queuesMade = queuesMade && m_audioQueue != nullptr;
    if (m_audioQueue) m_audioQueue->SetRefillSpan(kAudioQueueRefillSpan);
  }
  // Without its queues or its thread the parser cannot read at all; it says
  // so the way it says the headers could not be read, and the controller
  // stops on that before it asks for metadata.
  if (queuesMade) m_thread = KivThread(&WebMParser::ReadThread, this);
  if (m_thread.Joinable()) {
    m_threadStarted.Wait();
  } else {
    m_error.store(ParserErrorInvalidStream);
  }
}

WebMParser::~WebMParser() {
  m_stop.store(true);
  CloseQueues();
  m_thread.Join();
  KivDelete(m_audioQueue);
  KivDelete(m_videoQueue);
  for (wdm_packet* packet : m_packets) wdm_free_packet(packet);
  m_packets.clear();
  m_gapFollowers.clear();
  m_packets.shrink_to_fit();
  m_gapFollowers.shrink_to_fit();
  wdm_destroy(m_context);
}

bool WebMParser::IsMetadataReady() { return m_metadataReady.load(std::memory_order_acquire); }

const VideoMetadata& WebMParser::GetVideoMetadata() {
  KivLock wait(m_metadataMutex);
  return m_videoMetadata;
}

const AudioMetadata& WebMParser::GetAudioMetadata() {
  KivLock wait(m_metadataMutex);
  return m_audioMetadata;
}

void WebMParser::CloseQueues() {
  {
    KivLock lock(m_queueStateMutex);
    m_closed.store(true);
    if (m_audioQueue) m_audioQueue->Stop();
    if (m_videoQueue) m_videoQueue->Stop();
  }
  m_wake.Signal();
}

MediaTime WebMParser::GetDuration() { return m_duration.load(std::memory_order_relaxed); }

MediaTime WebMParser::GetDownloadedMediaTime() {
  KivLock lock(m_downloadedMediaTimeMutex);
  return m_downloadedMediaTime;
}

// See m_seekFlushing: the reader waits for this flush before it serves.
void WebMParser::Seek(MediaTime time) { SeekShowingFrom(time, time); }

void WebMParser::SeekShowingFrom(MediaTime time, MediaTime from) {
  {
    KivLock lock(m_queueStateMutex);
    if (m_closed.load()) return;  // closed queues stay closed
    m_seekFlushing.store(true);
    m_seekTarget.store(time);
    m_seekShowFrom.store(std::min(from, time));
    m_seekRequests.fetch_add(1);
    FlushQueues();
    m_seekFlushing.store(false);
  }
  m_wake.Signal();
}

EncodedFrameQueue* WebMParser::GetAudioQueue() {
  return (m_trackMask & kTrackMaskAudio) && m_audioTrack.load() != -1 ? m_audioQueue : nullptr;
}

EncodedFrameQueue* WebMParser::GetVideoQueue() {
  return (m_trackMask & kTrackMaskVideo) && m_videoTrack.load() != -1 ? m_videoQueue : nullptr;
}

int32_t WebMParser::GetError() { return m_error.load(); }

// Reader thread, holding m_metadataMutex.
bool WebMParser::Open() {
  m_streamStart = m_stream->Tell();
  // Without a maximum offset the demuxer grows its buffers as bytes arrive
  // instead of trusting sizes from the file.
  if (wdm_init(&m_context, MakeWebMStreamIo(m_stream), -1,
               m_acceptMatroska ? WDM_ACCEPT_MATROSKA : 0) != 0) {
    m_context = nullptr;
    return false;
  }
  uint64_t duration = 0;
  if (wdm_duration(m_context, &duration) != 0) duration = 0;
  m_duration.store(duration, std::memory_order_relaxed);
  int32_t videoTrack = FindTrack(WDM_TRACK_VIDEO, 0);
  PopulateVideoMetadata(videoTrack);
  int32_t audioTracks = 0;
  for (unsigned int track = 0; wdm_find_track(m_context, WDM_TRACK_AUDIO, unsigned(audioTracks), &track) == 0;) {
    audioTracks++;
  }
  m_audioTrackCount.store(audioTracks);
  uint64_t frameDuration = 0;
  if (videoTrack != -1 && wdm_track_default_duration(m_context, unsigned(videoTrack), &frameDuration) == 0) {
    m_frameDuration.store(frameDuration);
  }
  int32_t audioTrack = FindTrack(WDM_TRACK_AUDIO, m_requestedAudioTrack);
  PopulateAudioMetadata(audioTrack);
  CopyCodecIds(videoTrack, audioTrack);
  DescribeSubtitleTracks();
  DescribeAudioTracks();
  // The limit changes before the track numbers make the queue visible to
  // callers, so no other thread uses the queue yet.
  if (audioTrack == -1 && m_videoQueue) m_videoQueue->SetLimit(kVideoQueueFrames);
  // Loop mode keeps every block of the file anyway.
  if (audioTrack != -1 && m_audioQueue && !m_loop) {
    const int64_t span = LeadSpan(m_stream->GetSize() - m_streamStart, duration);
    m_audioQueue->SetSpanLimit(SpanLimit{span});
    m_audioQueue->SetRefillSpan(span - int64_t(kNanosecondsPerSecond));
  }
  m_videoTrack.store(videoTrack);
  m_audioTrack.store(audioTrack);
  return true;
}

// The reader's lead in media time for a file of `bytes` lasting `duration`:
// kAudioQueueSpan, or less where that many seconds hold more than
// kLeadBytes. Without a size or a Duration (a live stream) the full span.
int64_t WebMParser::LeadSpan(int64_t bytes, uint64_t duration) {
  if (bytes <= 0 || duration == 0) return kAudioQueueSpan;
  const double span = double(kLeadBytes) / double(bytes) * double(duration);
  if (span >= double(kAudioQueueSpan)) return kAudioQueueSpan;
  return std::max(int64_t(span), kShortestAudioQueueSpan);
}

// The n-th track of `type` in file order, else the first of that type, else
// -1. The demuxer classifies by the exact TrackType (1 video, 2 audio); a
// subtitle or any other track, and one without TrackType, is neither.
int32_t WebMParser::FindTrack(int type, int32_t n) {
  unsigned int track = 0;
  bool found = n >= 0 && wdm_find_track(m_context, type, unsigned(n), &track) == 0;
  if (!found) found = wdm_find_track(m_context, type, 0, &track) == 0;
  return found && track <= INT32_MAX ? int32_t(track) : -1;
}

void WebMParser::PopulateVideoMetadata(int32_t track) {
  m_videoMetadata = VideoMetadata();
  if (track == -1) return;
  switch (wdm_track_codec_id(m_context, unsigned(track))) {
    case WDM_CODEC_VP8: m_videoMetadata.codec = VideoCodecVp8; break;
    case WDM_CODEC_VP9: m_videoMetadata.codec = VideoCodecVp9; break;
    case WDM_CODEC_AV1: m_videoMetadata.codec = VideoCodecAv1; break;
    default: m_videoMetadata.codec = VideoCodecUnknown; break;
  }
  wdm_video_params params;
  if (wdm_track_video_params(m_context, unsigned(track), &params) != 0) return;
  m_videoMetadata.width = params.width;
  m_videoMetadata.height = params.height;
  m_videoMetadata.hasAlpha = params.alpha_mode != 0;
  m_videoMetadata.colour.matrix = uint8_t(params.matrix);
  m_videoMetadata.colour.range = uint8_t(params.range);
  m_videoMetadata.colour.transfer = uint8_t(params.transfer);
  m_videoMetadata.colour.primaries = uint8_t(params.primaries);
  m_videoMetadata.colour.bitDepth = params.bits_per_channel;
  m_videoMetadata.colour.maxCll = params.max_cll;
  m_videoMetadata.colour.maxFall = params.max_fall;
  m_videoMetadata.colour.masteringMax = params.mastering_max;
  uint64_t defaultDuration = 0;
  if (wdm_track_default_duration(m_context, unsigned(track), &defaultDuration) == 0) {
    m_videoMetadata.defaultDuration = defaultDuration;
  }
}

void WebMParser::PopulateAudioMetadata(int32_t track) {
  m_audioMetadata.codec = AudioCodecUnknown;
  m_audioMetadata.channels = 0;
  m_audioMetadata.bitDepth = 0;
  m_audioMetadata.sampleRate = 0;
  m_audioMetadata.codecDelay = 0;
  m_audioMetadata.seekPreRoll = 0;
  for (CodecInitializationData& item : m_audioMetadata.codecData) item.Clear();
  if (track == -1) return;
  switch (wdm_track_codec_id(m_context, unsigned(track))) {
    case WDM_CODEC_VORBIS: m_audioMetadata.codec = AudioCodecVorbis; break;
    case WDM_CODEC_OPUS: m_audioMetadata.codec = AudioCodecOpus; break;
    default: break;
  }
  wdm_audio_params params;
  if (wdm_track_audio_params(m_context, unsigned(track), &params) == 0) {
    m_audioMetadata.channels = params.channels;
    m_audioMetadata.bitDepth = params.depth;
    // Truncated toward zero; a rate no 32-bit count can hold (or NaN) is 0.
    double rate = params.rate;
    m_audioMetadata.sampleRate = rate >= 0.0 && rate < 4294967296.0 ? uint32_t(rate) : 0;
    m_audioMetadata.codecDelay = params.codec_delay;
    m_audioMetadata.seekPreRoll = params.seek_preroll;
  }
  // Opus decodes at 48 kHz whatever the encoder's input was, and the track
  // may give that input's rate; the sinks play at the rate given here.
  if (m_audioMetadata.codec == AudioCodecOpus) m_audioMetadata.sampleRate = kOpusRate;
  CopyCodecData(track);
  if (m_audioMetadata.codec == AudioCodecVorbis) TakeVorbisHeaderFormat();
}

// The Vorbis identification header's rate and channel count are what the
// decoder decodes to; the track's SamplingFrequency and Channels only repeat
// them. Where the two differ (a damaged or careless muxer), the header wins:
// played at the track's rate, a file whose SamplingFrequency reads 8000
// for 44,100 Hz audio would last five times as long, at a fifth of its
// pitch. The difference is logged, once per file.
void WebMParser::TakeVorbisHeaderFormat() {
  const CodecInitializationData& header = m_audioMetadata.codecData[0];
  // Packet type 1, "vorbis", version (4), channels (1), rate (4, little-endian).
  if (!header.data || header.size < 16 || header.data[0] != 1 || std::memcmp(header.data + 1, "vorbis", 6) != 0) {
    return;
  }
  const uint8_t* p = header.data;
  const uint32_t channels = p[11];
  const uint32_t rate = uint32_t(p[12]) | uint32_t(p[13]) << 8 | uint32_t(p[14]) << 16 | uint32_t(p[15]) << 24;
  if (rate == 0 || channels == 0) return;  // a header the decoder refuses anyway
  if (rate == m_audioMetadata.sampleRate && channels == m_audioMetadata.channels) return;
  KIV::LogFuncChannel(kVideoPlayerLogChannel, 0, 0,
                      "WebMParser: the Vorbis track gives %u Hz, %u channel(s), its codec header %u Hz, %u "
                      "channel(s); playing as the header says",
                      unsigned(m_audioMetadata.sampleRate), unsigned(m_audioMetadata.channels), unsigned(rate),
                      unsigned(channels));
  m_audioMetadata.sampleRate = rate;
  m_audioMetadata.channels = channels;
}

void WebMParser::CopyCodecIds(int32_t videoTrack, int32_t audioTrack) {
  const char* video = videoTrack == -1 ? "" : wdm_track_codec_name(m_context, unsigned(videoTrack));
  const char* audio = audioTrack == -1 ? "" : wdm_track_codec_name(m_context, unsigned(audioTrack));
  std::strncpy(m_videoMetadata.codecId, video, sizeof(m_videoMetadata.codecId) - 1);
  std::strncpy(m_audioMetadata.codecId, audio, sizeof(m_audioMetadata.codecId) - 1);
}

// Reader thread, holding m_metadataMutex: every audio track in file order,
// as FindTrack counts them. Memory short: the tracks so far are listed.
void WebMParser::DescribeAudioTracks() {
  unsigned int index = 0;
  for (unsigned int n = 0; wdm_find_track(m_context, WDM_TRACK_AUDIO, n, &index) == 0; ++n) {
    AudioTrackInfo info;
    switch (wdm_track_codec_id(m_context, index)) {
      case WDM_CODEC_VORBIS: info.codec = AudioCodecVorbis; break;
      case WDM_CODEC_OPUS: info.codec = AudioCodecOpus; break;
      default: break;
    }
    wdm_audio_params params;
    if (wdm_track_audio_params(m_context, index, &params) == 0) {
      info.channels = params.channels;
      const double rate = params.rate;
      info.sampleRate = rate >= 0.0 && rate < 4294967296.0 ? uint32_t(rate) : 0;
    }
    if (info.codec == AudioCodecOpus) info.sampleRate = kOpusRate;
    std::strncpy(info.codecId, wdm_track_codec_name(m_context, index), sizeof(info.codecId) - 1);
    std::strncpy(info.language, wdm_track_language(m_context, index), sizeof(info.language) - 1);
    std::strncpy(info.name, wdm_track_name(m_context, index), sizeof(info.name) - 1);
    if (!m_audioTracks.TryPushBack(info)) return;
  }
}

// For Vorbis: the identification, comment and setup headers. A failure, or
// more than three items, leaves every item empty.
void WebMParser::CopyCodecData(int32_t track) {
  unsigned int count = 0;
  if (wdm_track_codec_data_count(m_context, unsigned(track), &count) != 0 || count > 3) return;
  for (unsigned int i = 0; i < count; ++i) {
    unsigned char* bytes = nullptr;
    size_t length = 0;
    uint8_t* copy = nullptr;
    bool ok = wdm_track_codec_data(m_context, unsigned(track), i, &bytes, &length) == 0 &&
              length <= UINT32_MAX;
    if (ok && length > 0) {
      copy = static_cast<uint8_t*>(
          KIVMallocWithTracking(length, "PopulateAudioMetadata/data", "WebMParser", __LINE__));
      ok = copy != nullptr;
    }
    if (!ok) {
      for (CodecInitializationData& item : m_audioMetadata.codecData) item.Clear();
      return;
    }
    CodecInitializationData& item = m_audioMetadata.codecData[i];
    item.Clear();
    if (copy) std::memcpy(copy, bytes, length);
    item.data = copy;
    item.size = uint32_t(length);
  }
}

// The queue that packets of the packet's track feed, with the tracking tag
// of the frames that go there; null for every other track.
EncodedFrameQueue* WebMParser::QueueFor(wdm_packet* packet, const char** tag) const {
  int32_t track = PacketTrack(packet);
  if (m_videoQueue && track == m_videoTrack.load(std::memory_order_relaxed)) {
    *tag = "WebMParser/video frame";
    return m_videoQueue;
  }
  if (m_audioQueue && track == m_audioTrack.load(std::memory_order_relaxed)) {
    *tag = "WebMParser/audio frame";
    return m_audioQueue;
  }
  return nullptr;
}

// Sends the markers a served seek left pending, stamped with the time of the
// packet about to go out. A decoder that misses its marker goes on with what
// it held from before the seek into a picture queue that refuses it, so a
// marker is never dropped: it is tried again, and when memory stays short
// the parser says so and halts as at a read error (the caller then stops the
// queues, which ends the playback instead of freezing it).
bool WebMParser::SendPendingMarkers(MediaTime timestamp, SeekState& seek) {
  if (!seek.markerPending) return true;
  WebMFrame* video = nullptr;
  WebMFrame* audio = nullptr;
  for (int attempt = 0; attempt < kAllocationAttempts; ++attempt) {
    if (m_videoQueue && !video) {
      video = KivNew<WebMFrame>("WebMParser/video frame", "WebMParser", __LINE__, this, timestamp);
    }
    if (m_audioQueue && !audio) {
      audio = KivNew<WebMFrame>("WebMParser/audio frame", "WebMParser", __LINE__, this, timestamp);
    }
    if ((video || !m_videoQueue) && (audio || !m_audioQueue)) break;
  }
  if ((!video && m_videoQueue) || (!audio && m_audioQueue)) {
    KivDelete(video);
    KivDelete(audio);
    Fail(ParserErrorOutOfMemory);
    seek.halted = true;
    return false;
  }
  if (video) m_videoQueue->Push(video);
  if (audio) m_audioQueue->Push(audio);
  seek.markerPending = false;
  return true;
}

// Called for every packet read (or replayed) in order, after its markers:
// whether the packet lies before the seek target. The first packet at or
// after the target, of any track, ends the skipping.
bool WebMParser::BeginDelivery(MediaTime timestamp, SeekState& seek) {
  if (!seek.skipping) return false;
  if (timestamp >= seek.skipTarget) {
    seek.skipping = false;
    return false;
  }
  return true;
}

// A block stamped more than a second past a known Duration is corrupt (one
// damaged byte of a timestamp): waited for, it would freeze the picture for
// the length of the jump. Without a Duration nothing is known to be too late.
bool WebMParser::IsBeyondTheEnd(MediaTime timestamp) const {
  const MediaTime duration = m_duration.load(std::memory_order_relaxed);
  return duration != 0 && timestamp > duration && timestamp - duration > kLateBeyondDuration;
}

// Reader thread, for each block of a queued track, in file order. A block is
// out of place when it lies past the end, or more than kTimestampJump ahead
// of the newest block before it; a run of such blocks that itself spans
// kTimestampJump is taken as where the stream now is.
bool WebMParser::IsOutOfPlace(MediaTime timestamp, SeekState& seek) const {
  bool outOfPlace = IsBeyondTheEnd(timestamp);
  if (!outOfPlace && seek.timelineKnown && timestamp > seek.newest &&
      timestamp - seek.newest > kTimestampJump) {
    const MediaTime first = seek.inOutOfPlaceRun ? seek.runFirst : timestamp;
    outOfPlace = timestamp < first || timestamp - first <= kTimestampJump;
  }
  if (outOfPlace) {
    if (!seek.inOutOfPlaceRun) seek.runFirst = timestamp;
    seek.inOutOfPlaceRun = true;
    return true;
  }
  seek.inOutOfPlaceRun = false;
  seek.newest = seek.timelineKnown ? std::max(seek.newest, timestamp) : timestamp;
  seek.timelineKnown = true;
  return false;
}

int WebMParser::ReadPacket(wdm_packet** packet) {
  int result = WDM_NO_MEMORY;
  for (int attempt = 0; attempt < kAllocationAttempts && result == WDM_NO_MEMORY; ++attempt) {
    result = wdm_read_packet(m_context, packet);
  }
  return result;
}

// Only the reader thread (and the constructor, before it starts) fails, so
// the time is written before the code that makes it readable.
void WebMParser::Fail(int32_t code, MediaTime time) {
  if (m_error.load() != ParserErrorNone) return;
  m_errorTime.store(time);
  m_error.store(code);
}

MediaTime WebMParser::GetErrorTime() { return m_errorTime.load(); }

// The newest block time read in place since the last served seek; where
// reading stands when nothing was read since.
MediaTime WebMParser::NewestRead(const SeekState& seek) {
  return seek.timelineKnown ? seek.newest : GetDownloadedMediaTime();
}

// False when no frame could be allocated: nothing was pushed and the packet
// is still the caller's. Push waits while the queue is full.
bool WebMParser::PushPacket(EncodedFrameQueue* queue, const char* tag, wdm_packet* packet,
                            MediaTime offset, bool beforeSeekTarget, bool followsGap) {
  auto* frame = KivNew<WebMFrame>(tag, "WebMParser", __LINE__, packet, this, offset,
                                  beforeSeekTarget);
  if (!frame) return false;
  if (followsGap) frame->SetFollowsGap();
  queue->Push(frame);
  return true;
}

// Where a seek to `target` must start reading: the audio track's
// SeekPreRoll earlier (Opus needs 80 ms of decoding before its sound is
// clean), so that the decoder has that much audio before the target to
// decode and discard. Without audio, or with a track that asks for none
// (Vorbis), the target itself.
MediaTime WebMParser::SeekStart(MediaTime target) const {
  if (!m_audioQueue || m_audioTrack.load(std::memory_order_relaxed) == -1) return target;
  MediaTime preRoll = m_audioMetadata.seekPreRoll;
  if (preRoll > kLongestSeekPreRoll) preRoll = kLongestSeekPreRoll;
  return target > preRoll ? target - preRoll : 0;
}

void WebMParser::FlushQueues() {
  if (m_audioQueue) m_audioQueue->Flush();
  if (m_videoQueue) m_videoQueue->Flush();
}

// Reader thread, once a seek has been placed: the queues are flushed (unless
// they are closed: a flush would reopen them, so the frames that follow go
// into stopped queues), markers go out before the next packet, the packets
// before the target go out flagged, and reading resumes after a halt.
void WebMParser::BeginServedSeek(MediaTime target, uint32_t request, SeekState& seek) {
  wdm_free_packet(seek.heldVideo);  // from before this seek
  seek.heldVideo = nullptr;
  {
    KivLock lock(m_queueStateMutex);
    if (!m_closed.load()) FlushQueues();
  }
  seek.skipTarget = target;
  seek.skipping = true;
  seek.markerPending = true;
  seek.halted = false;
  seek.videoAwaitsKeyFrame = false;  // the decoders start again at the seek's key frame
  seek.videoFrom = 0;
  seek.audioAfterGap = false;
  seek.timelineKnown = false;
  seek.inOutOfPlaceRun = false;
  seek.newest = 0;
  m_seekServed = request;
}

// Called again on every wake at the end of a file: a queue already stopped
// is left alone, since every Stop wakes the decoder waiting for it to reopen.
void WebMParser::StopQueues() {
  if (m_videoQueue && !m_videoQueue->IsStopped()) m_videoQueue->Stop();
  if (m_audioQueue && !m_audioQueue->IsStopped()) m_audioQueue->Stop();
}

// Reader thread, at the end of what it can deliver. Under m_queueStateMutex,
// so that a Seek is either wholly before (it is pending, and the queues stay
// open for it) or wholly after (its flush reopens them): a stop that landed
// just after a seek's flush would end the new position before it began, and
// the decoders would stop their outputs for a moment, which the controller
// takes for the end.
void WebMParser::StopQueuesUnlessSeeking() {
  KivLock lock(m_queueStateMutex);
  if (!SeekPending()) StopQueues();
}

void WebMParser::SetDownloadedMediaTime(MediaTime time) {
  KivLock lock(m_downloadedMediaTimeMutex);
  m_downloadedMediaTime = time;
}

MediaTime WebMParser::PacketTime(wdm_packet* packet) {
  uint64_t timestamp = 0;
  return wdm_packet_tstamp(packet, &timestamp) == 0 ? timestamp : 0;
}

int32_t WebMParser::PacketTrack(wdm_packet* packet) {
  unsigned int track = 0;
  return wdm_packet_track(packet, &track) == 0 && track <= INT32_MAX ? int32_t(track) : -2;
}

bool WebMParser::SeekPending() const { return m_seekRequests.load() != m_seekServed; }

// Reader thread. The newest request and its target, or false while Seek is
// still flushing for it (or nothing is pending). A Seek that comes after
// this read is a new request and is served after this one.
bool WebMParser::TakeSeek(MediaTime* target, uint32_t* request) const {
  *request = m_seekRequests.load();
  if (*request == m_seekServed || m_seekFlushing.load()) return false;
  *target = m_seekTarget.load();
  return true;
}

IVideoContainerParser* CreateVideoContainerParser(IKivStream& stream, uint32_t trackMask,
                                                  int32_t audioTrackIndex, bool looped,
                                                  bool acceptMatroska) {
  return KivNew<WebMParser>("CreateVideoContainerParser/WebMParser", "IVideoContainerParser",
                            __LINE__, &stream, trackMask, audioTrackIndex, looped, acceptMatroska);
}
