#include "videoplayer/controller/video_controller.h"

#include <algorithm>

#include "runtime/kiv_host.h"
#include "runtime/kiv_memory.h"
#include "videoplayer/controller/statistics.h"
#include "videoplayer/core/factories.h"
#include "videoplayer/core/log_channel.h"

namespace {

// A picture due this long ago is not worth converting any more; the decoder
// may drop it right after decoding. Short enough that a late decoder catches
// up within a few pictures, long enough that jitter in the clock does not make
// it drop pictures that would still be shown.
constexpr MediaTime kSkipMargin = 50 * kNanosecondsPerMillisecond;
// Rebuffering pauses for this long after the queues stopped running low, so
// that they fill further and a stream that barely keeps up does not stutter
// into BUFFERING every few frames.
constexpr MediaTime kFollowUpPause = 2 * kNanosecondsPerSecond;
// A third of the PCM queue's 30 frames: below it the sink is close to running
// dry, and audio gaps are heard where a late picture is barely seen.
constexpr uint32_t kLowAudioFrames = 10;
// Seek targets are held to this (146 years): far beyond any media, and the
// media time (the target plus a clock) stays far from wrapping.
constexpr MediaTime kLatestSeek = MediaTime(1) << 62;
// A playback that ends this close to the file's end ends at it: the last
// picture goes once it is due, a frame or two short of the Duration, and
// the audio's last block may end as short of it.
constexpr MediaTime kEndRounding = kNanosecondsPerSecond / 2;

constexpr const char kLogFinished[] = "VideoController: playback is finished";
constexpr const char kLogBuffering[] =
    "VideoController: starting buffering because audio/video queues are running low on frames";
constexpr const char kLogFollowUpPause[] = "VideoController: starting buffering followup pause";
constexpr const char kLogResuming[] = "VideoController: resuming playback after buffering";

void Log(const char* text) { KIV::LogFuncChannel(kVideoPlayerLogChannel, 0, 0, "%s", text); }

int64_t WholeMilliseconds(MediaTime nanoseconds) {
  return int32_t(nanoseconds / kNanosecondsPerMillisecond);
}

void DiscardBefore(EncodedFrameQueue* queue, MediaTime now) {
  if (!queue) return;
  for (MediaTime front; queue->PeekTimestamp(0, &front) && front < now;) queue->TryPop();
}

}  // namespace

const char* StateName(State state) {
  switch (state) {
    case UNINITIALIZED: return "UNINITIALIZED";
    case PARSING_METADATA: return "PARSING_METADATA";
    case INITIAL_BUFFERING: return "INITIAL_BUFFERING";
    case PLAYING: return "PLAYING";
    case BUFFERING: return "BUFFERING";
    case FINISHING_BUFFERING: return "FINISHING_BUFFERING";
    case DONE: return "DONE";
  }
  return "?";
}

VideoController::VideoController(IAudioSink* sink, IKivStream& stream, int32_t audioTrackIndex,
                                 bool looped, bool acceptMatroska)
    : m_clock(sink), m_audioTrackIndex(audioTrackIndex), m_looped(looped) {
  m_clock.Pause();  // matched on entering PLAYING
  uint32_t mask = sink ? (kTrackMaskAudio | kTrackMaskVideo) : kTrackMaskVideo;
  m_parser = CreateVideoContainerParser(stream, mask, audioTrackIndex, looped, acceptMatroska);
  m_state = PARSING_METADATA;
}

VideoController::~VideoController() {
  tmTaskletZone zone(kKivTaskletZone, g_destructorTimeStatistic.GetName());
  KivStatisticsStopwatch stopwatch(g_destructorTimeStatistic);
  // Releases a sink or a converter blocked on the decoded queues.
  if (m_audio.Get()) m_audio.Get()->GetFrameQueue()->Stop();
  if (m_video.Get()) m_video.Get()->GetFrameQueue()->Stop();
  ReleaseSink();
  // Releases the decoders blocked on their input and a reader blocked in a push.
  if (m_parser) m_parser->CloseQueues();
  m_audio.Destroy();
  m_video.Destroy();
  KivDelete(m_parser);
}

// The sink leaves as it came: stopped first, so that no sound of this
// playback is let out by the resumes, then without the pauses this
// controller gave it, so that the next player on it is not held paused by
// a player that is gone.
void VideoController::ReleaseSink() {
  IAudioSink* sink = Sink();
  if (!sink) return;
  // Releases a sink blocked on the queue before it is stopped.
  if (m_audio.Get()) m_audio.Get()->GetFrameQueue()->Stop();
  sink->Stop();
  m_clock.ReleaseSink();
}

void VideoController::Update() {
  if (m_state > PARSING_METADATA) LogTrackFailures();
  if (m_state >= PLAYING && m_state < DONE) {
    TickClock();
    DiscardUnconsumedInput();
  }
  if (m_state >= INITIAL_BUFFERING && m_state < DONE) ReleaseReaderHeldByUnplayedAudio();
  switch (m_state) {
    case PARSING_METADATA: UpdateParsingMetadata(); break;
    case INITIAL_BUFFERING: UpdateInitialBuffering(); break;
    case PLAYING: UpdatePlaying(); break;
    case BUFFERING: UpdateBuffering(); break;
    case FINISHING_BUFFERING: UpdateFinishingBuffering(); break;
    case UNINITIALIZED:
    case DONE: break;
  }
}

void VideoController::UpdateParsingMetadata() {
  // Only an error before the headers are read ends the playback here. A read
  // error met after them (the reader may be far ahead by this Update) leaves
  // what was read before it to play, as it does when it comes later.
  if (!m_parser || (!m_parser->IsMetadataReady() && m_parser->GetError() != 0)) {
    m_doneTime = 0;  // nothing was read, so the end is the start
    m_state = DONE;
    return;
  }
  if (!m_parser->IsMetadataReady()) return;  // the metadata getters would block until it is
  IVideoDecoder* videoDecoder = nullptr;
  if (EncodedFrameQueue* video = m_parser->GetVideoQueue()) {
    videoDecoder = CreateVideoDecoder(m_parser->GetVideoMetadata(), *video);
    // Before its first picture can be decoded, let alone converted.
    if (videoDecoder) videoDecoder->SetConvertOptions(m_dither, m_premultiplied);
    if (videoDecoder) videoDecoder->SetPicturesWanted(m_picturesWanted);
  }
  EncodedFrameQueue* audio = m_parser->GetAudioQueue();
  // A track asked for by an index the file does not reach is not replaced by
  // another: the script is told, and the video plays without sound.
  // A parser that lists no audio tracks (a file without any has no audio
  // queue either) leaves the index to the parser.
  const size_t audioTracks = m_parser->GetAudioTrackCount();
  m_audioTrackCount = audioTracks ? int32_t(audioTracks) : -1;
  m_audioTrackMissing = Sink() && m_audioTrackIndex > 0 && m_audioTrackCount >= 0 &&
                        m_audioTrackIndex >= m_audioTrackCount;
  if (m_audioTrackMissing) {
    audio = nullptr;
    KIV::LogFuncChannel(kVideoPlayerLogChannel, 0, 0,
                        "VideoController: audio stream %d: the file has %d audio tracks; the video plays on "
                        "without sound",
                        int(m_audioTrackIndex), int(m_audioTrackCount));
  }
  const bool audioRead = audio && Sink();
  IAudioDecoder* audioDecoder =
      audioRead ? CreateAudioDecoder(m_parser->GetAudioMetadata(), *audio) : nullptr;
  // A decoder that fails as it is made counts as absent from here on, and a
  // track that no decoder takes is reported, never passed over in silence.
  m_audio.Take(audioDecoder, audioRead);
  m_video.Take(videoDecoder, m_parser->GetVideoQueue() != nullptr);
  LogTrackFailures();
  // Without a working decoder no audio can reach the sink (an AAC track, a
  // corrupt Vorbis header), so such a file plays like one without an audio
  // track: silently, on the stopwatch, which takes over the pauses the sink
  // was given (the construction pause, and the user's pause when one is held).
  if (!AudioFrames() && Sink()) m_clock.SetSinkAside();
  m_state = INITIAL_BUFFERING;
  m_bufferTimer.Start();
  m_startLead.BeginMeasure();
  // A seek asked for while the headers were read (a start offset) goes to
  // the parser now that the decoders are there to take its flush.
  if (m_seekWaiting) SeekNow(m_clock.GetSeekBase(), m_seekExact);
  if (m_state == INITIAL_BUFFERING) UpdateInitialBuffering();
}

// A track whose decoder could not be created still has its encoded queue
// filled by the reader, and nobody else takes frames from it. Unconsumed,
// the audio queue would hold the reader once 30 s are queued, starving the
// video after 30 s of playback; the video queue beside an audio track has no
// bound and would collect every video packet of the file. So the controller
// consumes such a queue itself, as the clock passes its frames, which keeps
// the reader's lead what it is with a decoder.
//
// This runs only from PLAYING on, and its peeks and pops rely on that: the
// parser flushes a queue on its own thread only while it carries out a seek,
// which it has done before the queues are full again, the condition that
// ends INITIAL_BUFFERING after the seek. (A pop that never waits would make
// this independent of the parser's timing; see DropLatePictures.)
void VideoController::DiscardUnconsumedInput() {
  MediaTime now = GetMediaTime();
  if (!AudioFrames()) DiscardBefore(m_parser->GetAudioQueue(), now);
  if (!VideoFrames()) DiscardBefore(m_parser->GetVideoQueue(), now);
}

// Audio that nobody decodes goes only as the clock passes it, so once it
// holds the reader (IsVideoInputHeldByAudio) nothing moves any more: in
// buffering before the clock can pass the audio, and in playing once the
// pictures run out. Such audio is never played, so while the pictures wait
// for video input that does not come, its frames go, oldest first, until the
// queue no longer reads full (all of them when the reader sleeps until the
// refill mark: the queue reads full until the reader has run). This only pops with TryPop, so a flush by the parser
// meanwhile does no harm: what it takes is unplayed audio all the same.
void VideoController::ReleaseReaderHeldByUnplayedAudio() {
  PictureQueue* pictures = AwaitedPictures();
  if (AudioFrames() || !pictures || pictures->IsFull() || !IsVideoInputHeldByAudio()) return;
  EncodedFrameQueue* audio = m_parser->GetAudioQueue();
  while (audio->IsFull() && !audio->IsStopped() && audio->TryPop()) {
  }
}

void VideoController::UpdateInitialBuffering() {
  if (m_seekToEnd) {
    PictureQueue* pictures = AwaitedPictures();
    if (pictures && !pictures->Peek(0) && !pictures->IsStopped()) return;
    m_seekToEnd = false;
    m_pictures.ShowEndPicture();
    EnterDone(m_clock.GetSeekBase());
    return;
  }
  if (PcmQueue* pcm = AwaitedPcm(); pcm && !pcm->IsFull()) return;
  if (PictureQueue* pictures = AwaitedPictures();
      pictures && !pictures->IsFull() && !IsVideoHeldBehindAudio()) {
    return;
  }
  if (!IsEncodedInputBuffered() && !IsLeadBuffered()) return;
  g_initialBufferingStatistic.Add(WholeMilliseconds(m_bufferTimer.GetElapsed()));
  m_bufferingCounts.initialBuffering += m_bufferTimer.GetElapsed();
  // The buffered pictures follow the seek's flush marker by now (the queues
  // filled after it): the front one is the key frame landed on.
  MediaTime landed = 0;
  if (m_landingPending && VideoFrames()->PeekTimestamp(0, &landed)) m_clock.SetSeekBase(landed);
  m_landingPending = false;
  m_state = PLAYING;
  m_outputHeld = false;  // by the resume below
  if (IAudioSink* sink = Sink()) sink->Start(m_parser->GetAudioMetadata(), *AudioFrames());
  m_clock.StartPlaying();
  m_clock.Resume();
  UpdatePlaying();
}

// 30 s of encoded audio (or its end), else a full encoded video queue. With
// neither track read (an audio-only file without a sink) nothing will ever
// fill, so there is nothing to wait for.
bool VideoController::IsEncodedInputBuffered() {
  EncodedFrameQueue* audio = m_parser->GetAudioQueue();
  if (audio && audio->IsFull()) return true;
  if (EncodedFrameQueue* video = m_parser->GetVideoQueue()) return video->IsFull();
  return !audio;
}

void VideoController::SetStartLead(MediaTime lead, bool byArrival) {
  m_startLead.Set(std::min(lead, kLatestSeek), byArrival);
}

// Enough is read ahead of the position to start with (SetStartLead).
bool VideoController::IsLeadBuffered() {
  if (m_startLead.GetLead() == 0) return false;
  const MediaTime read = m_parser->GetDownloadedMediaTime();
  const MediaTime elapsed = m_bufferTimer.GetElapsed();
  const MediaTime duration = m_looped ? 0 : m_parser->GetDuration();
  return m_startLead.IsReached(read, m_clock.GetSeekBase(), elapsed, duration);
}

void VideoController::UpdatePlaying() {
  if (m_paused) return;
  TickClock();
  if (AudioFrames() && VideoFrames()) {
    MediaTime now = GetMediaTime();
    m_video.Get()->SetSkipThreshold(now > kSkipMargin ? now - kSkipMargin : 0);
  }
  DropLatePictures();
  if (IsFinished()) {
    // A file that played to its own end ends at its end, not a frame or
    // two short of it (the last picture goes as soon as it is due); one
    // whose data ended early or was damaged ends where playback got to.
    const MediaTime reading = GetMediaTime();
    const MediaTime end = m_parser->GetError() == 0 ? KnownEnd() : 0;
    EnterDone(end != 0 && reading + kEndRounding >= end ? end : reading);
    return;
  }
  if (IsRunningLow()) {
    Log(kLogBuffering);
    m_state = BUFFERING;
    m_bufferingCounts.rebufferings++;
    m_clock.Pause();
    m_outputHeld = true;
    m_bufferTimer.Start();
  }
}

void VideoController::UpdateBuffering() {
  DropLatePictures();
  if (IsRunningLow()) return;
  m_state = FINISHING_BUFFERING;
  g_bufferingStatistic.Add(WholeMilliseconds(m_bufferTimer.GetElapsed()));
  m_bufferingCounts.rebuffering += m_bufferTimer.GetElapsed();
  m_bufferTimer.Start();
  Log(kLogFollowUpPause);
  UpdateFinishingBuffering();
}

void VideoController::UpdateFinishingBuffering() {
  DropLatePictures();
  if (m_bufferTimer.GetElapsed() < kFollowUpPause) return;
  m_state = PLAYING;
  m_clock.Resume();
  m_outputHeld = false;
  Log(kLogResuming);
  UpdatePlaying();
}

// The front of the picture queue becomes the picture to show until the next
// Update; a new front is measured against the sound while the sink's audio
// plays.
void VideoController::DropLatePictures() {
  PictureQueue* pictures = VideoFrames();
  if (!pictures) return;
  const MediaTime now = GetMediaTime();
  const SoundSource sound{Sink(), m_audio.Get(), AudioFrames()};
  const bool measured = m_state == PLAYING && Sink() && !m_clock.HasAudioEnded();
  m_pictures.Choose(*pictures, now, measured ? &sound : nullptr);
}

bool VideoController::IsRunningLow() {
  if (PictureQueue* pictures = AwaitedPictures(); pictures && !pictures->IsStopped()) {
    if (pictures->Count() == 0 && !IsVideoHeldBehindAudio()) return true;
    if (!AudioFrames() && IsVideoInputStarved(*pictures)) return true;
  }
  PcmQueue* pcm = AwaitedPcm();
  return pcm && !pcm->IsStopped() && pcm->Count() < kLowAudioFrames;
}

// Decoded audio that holds the reader is drained only by playing it, so
// buffering would wait for the pictures behind it for ever: they are not
// awaited; the audio plays, and the pictures follow once the reader reaches
// them.
bool VideoController::IsVideoHeldBehindAudio() { return AudioFrames() && IsVideoInputHeldByAudio(); }

// The encoded video is used up and open, and the encoded audio queue is full
// and open: the reader, which delivers both in file order, is held by the
// audio, and no more video comes until that audio goes. Audio far ahead of
// the video gets there: a stretch of video that does not decode or is not
// there, a loop pass longer than its blocks, a seek in loop mode, a corrupt
// timestamp.
bool VideoController::IsVideoInputHeldByAudio() {
  EncodedFrameQueue* audio = m_parser->GetAudioQueue();
  EncodedFrameQueue* video = m_parser->GetVideoQueue();
  return audio && video && video->Count() == 0 && !video->IsStopped() && !audio->IsStopped() &&
         audio->IsFull();
}

// Without audio the pictures are the only measure of what is buffered, and
// the picture on screen stays at the front of its queue: a stream that stops
// delivering leaves exactly that one there, so "no picture at all" never
// comes and the clock would run on past it. Nothing after the due front and
// nothing encoded waiting means the input, not the decoder, is behind.
bool VideoController::IsVideoInputStarved(PictureQueue& pictures) {
  MediaTime front = 0;
  if (pictures.Count() != 1 || !pictures.PeekTimestamp(0, &front) || front > GetMediaTime()) return false;
  EncodedFrameQueue* encoded = m_parser->GetVideoQueue();
  return encoded && !encoded->IsStopped() && encoded->Count() == 0;
}

bool VideoController::IsFinished() {
  bool sinkFinished = !Sink() || SinkAudioEnded();
  PictureQueue* pictures = VideoFrames();
  if (!pictures) return sinkFinished;
  // A video decoder that has reported an error may never stop its queue:
  // once it has nothing queued, playback ends with the audio.
  if (!AwaitedPictures()) return !pictures->Peek(0) && sinkFinished;
  // Stopped first: a picture pushed before the stop is then seen by the peek,
  // so the last picture cannot slip in between the two queries.
  return pictures->IsStopped() && !pictures->Peek(0) && sinkFinished;
}

void VideoController::Pause() {
  if (m_paused) return;
  m_paused = true;
  m_clock.Pause();
}

void VideoController::Resume() {
  if (!m_paused) return;
  m_paused = false;
  m_clock.Resume();
}

void VideoController::SetRate(double rate) {
  m_clock.SetRate(rate);
}

// The last seek asked for wins, in every state: before the headers are read
// it waits for them, while buffering it replaces the one being buffered, and
// after the end it plays again. Only a file whose headers could not be read
// has nothing to seek in.
void VideoController::SetConvertOptions(bool dither, bool premultiplied) {
  m_dither = dither;
  m_premultiplied = premultiplied;
  if (m_video.Get()) m_video.Get()->SetConvertOptions(dither, premultiplied);
}

void VideoController::SetPicturesWanted(bool wanted) {
  m_picturesWanted = wanted;
  if (m_video.Get()) m_video.Get()->SetPicturesWanted(wanted);
}

void VideoController::Seek(MediaTime time, bool exact) {
  time = std::min(time, kLatestSeek);
  switch (m_state) {
    case UNINITIALIZED: return;
    case PARSING_METADATA:
      // The media time reads the target meanwhile.
      m_seekWaiting = true;
      m_clock.SetSeekBase(time);
      m_seekExact = exact;
      return;
    case DONE:
      if (!m_parser || !m_parser->IsMetadataReady()) return;
      break;
    case INITIAL_BUFFERING:
    case PLAYING:
    case BUFFERING:
    case FINISHING_BUFFERING: break;
  }
  SeekNow(time, exact);
}

// The end of the media for the reading in DONE: the file's duration when it
// gives one, else the newest timestamp read; 0 when neither is known.
MediaTime VideoController::KnownEnd() {
  if (m_looped) return 0;
  MediaTime duration = m_parser->GetDuration();
  return duration ? duration : m_parser->GetDownloadedMediaTime();
}

void VideoController::SeekNow(MediaTime time, bool exact) {
  // Buffering, an earlier seek and a seek to the end already hold a pause
  // that only entering PLAYING matches; the seek takes that one over instead
  // of adding a second nobody would match.
  if (!m_outputHeld) {
    m_clock.Pause();
    m_outputHeld = true;
  }
  m_seekWaiting = false;
  m_clock.Seek(time);
  m_landingPending = false;
  m_pictures.Restart();
  // Flushed before the parser hears of the seek: a decoder that had reached
  // the end of its input refills and stops its queue as soon as the parser
  // flushes, and a flush after that would throw away what it delivered and
  // leave INITIAL_BUFFERING waiting for queues that nothing fills any more.
  if (PcmQueue* pcm = AudioFrames()) pcm->Flush();
  if (PictureQueue* pictures = VideoFrames()) pictures->Flush();
  m_seekToEnd = false;
  MediaTime duration = m_looped ? 0 : m_parser->GetDuration();
  if (duration != 0 && time >= duration) {
    // At or beyond the end: playback is over, at the end, with the file's
    // last picture shown. The parser goes there, delivering that picture
    // (the last before the target) and nothing else, and INITIAL_BUFFERING
    // waits for it alone; the output stays paused until a seek plays again.
    m_clock.SetSeekBase(duration);
    m_seekToEnd = true;
  }
  // Without pictures there is no key frame to land on: audio seeks exactly.
  if (!exact && VideoFrames()) {
    m_parser->SeekShowingFrom(m_clock.GetSeekBase(), 0);
    m_landingPending = true;
  } else {
    m_parser->Seek(m_clock.GetSeekBase());
  }
  m_state = INITIAL_BUFFERING;
  m_bufferTimer.Start();
  m_startLead.BeginMeasure();
}

// The media time stands at `reading` from here on, never past the end.
void VideoController::EnterDone(MediaTime reading) {
  MediaTime end = KnownEnd();
  m_doneTime = end ? std::min(reading, end) : reading;
  m_state = DONE;
  Log(kLogFinished);
}

MediaTime VideoController::GetMediaTime() const {
  if (m_state == DONE) return m_doneTime;
  // The position being buffered, or that of a seek waiting for the headers.
  if (m_state == INITIAL_BUFFERING || m_seekWaiting) return m_clock.GetSeekBase();
  return m_clock.Read(AudioFrames());
}

// The clock's step of the tick, in every state that plays, before the time
// is first taken: once the sink's audio has ended, the end clock carries the
// media time on. Here and not in GetMediaTime, so that a reading between two
// Updates cannot move the clock.
void VideoController::TickClock() {
  m_clock.Tick(AudioFrames(), [this] { return SinkAudioEnded(); });
}

// Nothing is current in DONE, but the last picture after a seek to the end:
// a natural end has used the pictures up, and the picture queue holds that
// one picture alone (the decoders flushed what the reader had queued before
// the seek when its marker reached them, before they delivered it).
bool VideoController::HasCurrentFrame() const {
  return (m_state >= PLAYING && m_state < DONE) || (m_state == DONE && m_pictures.ShowsEndPicture());
}

VideoFrame* VideoController::GetCurrentFrame() {
  if (!HasCurrentFrame()) return nullptr;
  PictureQueue* pictures = VideoFrames();
  return pictures ? pictures->Peek(0) : nullptr;
}

LentFrame<VideoFrame> VideoController::LendCurrentFrame() {
  return LentFrame<VideoFrame>(HasCurrentFrame() ? VideoFrames() : nullptr);
}

bool VideoController::IsAudioTrackMissing(int32_t* count) const {
  if (!m_audioTrackMissing) return false;
  *count = m_audioTrackCount;
  return true;
}

PlaybackErrors VideoController::GetErrors() {
  PlaybackErrors errors;
  errors.parserError = m_parser ? m_parser->GetError() : 0;
  errors.audioDecoderError = m_audio.GetError(AudioDecoderErrorUnsupported);
  errors.videoDecoderError = m_video.GetError(VideoDecoderErrorUnsupported);
  return errors;
}

// One line per track that will not play (or stopped playing), the first
// time its error shows: the CodecID, what went wrong, and what playback does
// without it.
void VideoController::LogTrackFailures() {
  PlaybackErrors errors = GetErrors();
  if (m_audio.TakeUnloggedFailure(errors.audioDecoderError)) {
    const AudioMetadata& audio = m_parser->GetAudioMetadata();
    // A Vorbis decoder cannot start without its headers; say which is missing.
    const bool noSetup =
        m_audio.Get() && audio.codec == AudioCodecVorbis && audio.codecData[0].size == 0;
    KIV::LogFuncChannel(kVideoPlayerLogChannel, 0, 0,
                        "VideoController: audio track %s: %s; the video plays on without sound",
                        audio.codecId[0] ? audio.codecId : "(no CodecID)",
                        noSetup ? "no codec headers (CodecPrivate)"
                                : AudioDecoderErrorText(errors.audioDecoderError));
  }
  if (m_video.TakeUnloggedFailure(errors.videoDecoderError)) {
    const VideoMetadata& video = m_parser->GetVideoMetadata();
    KIV::LogFuncChannel(kVideoPlayerLogChannel, 0, 0, "VideoController: video track %s: %s",
                        video.codecId[0] ? video.codecId : "(no CodecID)",
                        VideoDecoderErrorText(errors.videoDecoderError));
  }
}

// The sink has played all the audio there will be: it says so, or the audio
// decoder gave up and nothing is left queued for the sink.
bool VideoController::SinkAudioEnded() {
  if (Sink()->IsFinished()) return true;
  PcmQueue* pcm = AudioFrames();
  return pcm && !AwaitedPcm() && pcm->Count() == 0;
}
