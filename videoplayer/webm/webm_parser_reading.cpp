// The reader thread: its one loop, and the steps outside loop mode, where
// packets come from the demuxer one at a time and go out as frames that own
// them, and seeks reposition the demuxer by the file's cues. The loop-mode
// steps are in webm_parser_loop.cpp; the waits are listed in the header.
#include <algorithm>

#include "videoplayer/webm/webm_parser.h"
#include "videoplayer/core/log_channel.h"
#include "videoplayer/webm/webm_stream_io.h"

void WebMParser::ReadThread() {
  tmTaskletZone zone(kKivTaskletZone, "WebMParser::ReadThread");
  m_metadataMutex.Lock();
  m_threadStarted.Signal();
  if (!Open()) {
    Fail(ParserErrorInvalidStream);
    m_metadataMutex.Unlock();
    return;
  }
  m_metadataMutex.Unlock();
  m_metadataReady.store(true, std::memory_order_release);
  ReadLoop();
  StopQueues();
}

// False for `beforeSeekTarget`: the held block is the last picture there is.
void WebMParser::PushHeldVideo(SeekState& seek, bool beforeSeekTarget) {
  wdm_packet* held = seek.heldVideo;
  if (!held) return;
  seek.heldVideo = nullptr;
  if (!PushPacket(m_videoQueue, "WebMParser/video frame", held, 0, beforeSeekTarget)) wdm_free_packet(held);
}

// Work while there is work; otherwise wait on m_wake, which Seek and
// CloseQueues (so also the destructor) signal. A step that blocks in a queue
// (a full queue's Push, the replay throttle) is woken by the queue itself.
void WebMParser::ReadLoop() {
  SeekState seek;
  // A pass is as long as its data, whatever the Duration says: the pass
  // length is known once the stream has been read through (FinishStream).
  LoopCursor cursor;
  if (m_loop && GetAudioQueue()) m_audioSamples.Begin(m_audioMetadata);
  uint32_t retryMs = kFirstRetryMs;
  while (Running()) {
    const Next next = m_loop ? StepLooped(cursor, seek) : StepFromStream(seek);
    if (next != Next::kRetry) retryMs = kFirstRetryMs;
    switch (next) {
      case Next::kMore:
        break;
      case Next::kIdle:
        m_wake.Wait();
        break;
      case Next::kRetry:
        // Only where nothing signals the change the step waits for; the
        // step says which. Seek and CloseQueues still end the wait at once.
        m_wake.WaitFor(retryMs);
        retryMs = std::min(retryMs * 2, kLongestRetryMs);
        break;
    }
  }
  wdm_free_packet(seek.heldVideo);
}

WebMParser::Next WebMParser::StepFromStream(SeekState& seek) {
  if (SeekPending()) return ServeDemuxerSeek(seek);
  wdm_packet* packet = nullptr;
  // After a read error (or lost markers) nothing is read until a seek has
  // been served: the error ends the stream as its end does, and a seek
  // after it is served like one after the end, or the queues it reopens
  // would never fill.
  int result = seek.halted ? 0 : ReadPacket(&packet);
  if (result < 0) {
    // Memory that stays short is not damage in the file: script hears
    // which, and a seek reads again either way. Damage is read past.
    if (result == WDM_NO_MEMORY) {
      Fail(ParserErrorOutOfMemory, NewestRead(seek));
      seek.halted = true;
    } else if (!ResyncAfterDamage(seek)) {
      seek.halted = true;
    }
    return Next::kMore;
  }
  if (result == 0) {
    // The end of the file is final for the demuxer. The thread stays alive
    // so that a later Seek still works; the queues stop unless one is due.
    if (SeekPending()) return Next::kMore;
    PushHeldVideo(seek, false);
    if (!seek.halted) NoteEndOfData(seek);
    StopQueuesUnlessSeeking();
    return Next::kIdle;
  }
  if (packet) QueueFreshPacket(packet, seek);
  return Next::kMore;
}

// kMore once the pending seek is served.
WebMParser::Next WebMParser::ServeDemuxerSeek(SeekState& seek) {
  MediaTime target = 0;
  uint32_t request = 0;
  if (!TakeSeek(&target, &request)) return Next::kIdle;  // Seek signals m_wake after its flush
  int32_t track = m_videoTrack.load();
  if (track == -1) track = m_audioTrack.load();
  if (track == -1) return Next::kIdle;  // nothing to place it by; only a stop ends this
  if (wdm_track_seek(m_context, unsigned(track), SeekStart(target)) != 0 && !RewindDemuxer()) {
    // The stream gives no signal when a position it refused becomes
    // reachable (data still arriving), so a refused seek is tried again,
    // for a while: a stream that cannot even go back to its start for that
    // long has failed, and the seek is then served as far as it goes, to
    // the end. Left pending, it would hold the queues open and empty, and
    // the playback in buffering for ever.
    if (++seek.refusedTries < kRefusedSeekTries) return Next::kRetry;
    seek.refusedTries = 0;
    Fail(ParserErrorCorruptStream, target);
    BeginServedSeek(target, request, seek);
    seek.halted = true;
    return Next::kMore;
  }
  seek.refusedTries = 0;
  BeginServedSeek(m_seekShowFrom.load(), request, seek);
  // Placed by the video track's own cue at or before the target, not by the
  // earlier point the audio's pre-roll reads from: a key frame between the
  // two would otherwise decode from the one before it.
  uint64_t key = 0;
  if (track == m_videoTrack.load() && wdm_track_key_time(m_context, unsigned(track), target, &key) == 0) {
    seek.videoFrom = key;
  }
  return Next::kMore;
}

// Damaged data ends what the demuxer can read where it is; reading goes on
// at the next Cluster after it, video from its next key frame. Told once,
// on the log and as the parser's error with the time of the newest block
// read before it. False when no Cluster follows: the damage ends the data.
bool WebMParser::ResyncAfterDamage(SeekState& seek) {
  seek.videoAwaitsKeyFrame = true;
  seek.audioAfterGap = true;
  return ResyncDemuxer(NewestRead(seek));
}

// After damage, video goes on at its next key frame: a packet before it
// refers to pictures the damage took. True when `packet` is such a one,
// which is then freed; the key frame ends the wait.
bool WebMParser::DroppedBeforeKeyFrame(wdm_packet* packet, bool& awaitsKeyFrame) {
  if (!awaitsKeyFrame) return false;
  if (wdm_packet_has_keyframe(packet) == WDM_PACKET_HAS_KEYFRAME_FALSE) {
    wdm_free_packet(packet);
    return true;
  }
  awaitsKeyFrame = false;
  return false;
}

// `before`: the newest block read before the damage.
bool WebMParser::ResyncDemuxer(MediaTime before) {
  Fail(ParserErrorCorruptStream, before);
  const bool found = wdm_resync(m_context) == 0;
  if (!m_damageLogged) {
    m_damageLogged = true;
    KIV::LogFuncChannel(kVideoPlayerLogChannel, 0, 0,
                        "WebMParser: the data is damaged after %.2f s; %s", double(before) / 1e9,
                        found ? "reading goes on at the next cluster, the pictures at its next key frame"
                              : "no cluster follows, so the data ends there");
  }
  return found;
}

// Data that ends short of the file is told once, with where it ends: the
// newest block read, against the Duration when the file gives one. Real
// files end their blocks within a frame or two of their Duration.
void WebMParser::NoteEndOfData(const SeekState& seek) { NoteEndOfDataAt(NewestRead(seek)); }

void WebMParser::NoteEndOfDataAt(MediaTime end) {
  if (m_error.load() != ParserErrorNone) return;
  const MediaTime duration = m_duration.load(std::memory_order_relaxed);
  const bool shortOfDuration = duration != 0 && end < duration && duration - end > kNanosecondsPerSecond;
  if (!shortOfDuration && wdm_data_truncated(m_context) != 1) return;
  Fail(ParserErrorTruncated, end);
  if (duration != 0) {
    KIV::LogFuncChannel(kVideoPlayerLogChannel, 0, 0, "WebMParser: the file ends at %.2f s of its %.2f s (truncated)",
                        double(end) / 1e9, double(duration) / 1e9);
  } else {
    KIV::LogFuncChannel(kVideoPlayerLogChannel, 0, 0, "WebMParser: the file ends at %.2f s (truncated)",
                        double(end) / 1e9);
  }
}

// A file without Cues cannot be positioned, so it is read again from its
// start and the blocks before the target go out flagged: a seek then costs a
// pass over the file up to the target instead of never being served.
bool WebMParser::RewindDemuxer() {
  if (m_stream->Seek(m_streamStart, 0) < 0) return false;
  wdm_context* fresh = nullptr;
  if (wdm_init(&fresh, MakeWebMStreamIo(m_stream), -1) != 0) return false;
  wdm_destroy(m_context);
  m_context = fresh;
  return true;
}

void WebMParser::QueueFreshPacket(wdm_packet* packet, SeekState& seek) {
  MediaTime timestamp = PacketTime(packet);
  const char* tag = nullptr;
  EncodedFrameQueue* queue = QueueFor(packet, &tag);
  const bool wasInRun = seek.inOutOfPlaceRun;
  if (queue ? IsOutOfPlace(timestamp, seek) : IsBeyondTheEnd(timestamp)) {
    if (!queue || !QueueOutOfPlacePacket(queue, tag, packet, 0, !wasInRun, seek)) {
      wdm_free_packet(packet);
    }
    return;
  }
  if (!SendPendingMarkers(timestamp, seek)) {
    wdm_free_packet(packet);
    return;
  }
  bool before = BeginDelivery(timestamp, seek);
  if (!queue) {
    StoreSubtitle(packet);
    wdm_free_packet(packet);
    return;
  }
  if (queue == m_videoQueue && timestamp < seek.videoFrom) {
    wdm_free_packet(packet);
    return;
  }
  if (queue == m_videoQueue && DroppedBeforeKeyFrame(packet, seek.videoAwaitsKeyFrame)) return;
  if (queue == m_videoQueue && m_frameDuration.load() == 0) {
    // Without a DefaultDuration the first two pictures give the spacing.
    if (m_firstVideoTime == ~MediaTime(0)) {
      m_firstVideoTime = timestamp;
    } else if (timestamp > m_firstVideoTime) {
      m_frameDuration.store(timestamp - m_firstVideoTime);
    }
  }
  if (queue == m_videoQueue) {
    PushHeldVideo(seek, true);  // a video block follows it
    if (before) {
      seek.heldVideo = packet;
      SetDownloadedMediaTime(timestamp);
      return;
    }
  }
  const bool afterGap = queue == m_audioQueue && seek.audioAfterGap;
  if (afterGap) seek.audioAfterGap = false;
  // A frame that cannot be allocated is dropped; the decoder recovers at the
  // next key frame, which is better than ending the playback.
  if (!PushPacket(queue, tag, packet, 0, before, afterGap)) wdm_free_packet(packet);
  SetDownloadedMediaTime(timestamp);
}

// A block with a damaged timestamp still goes to its decoder, flagged as not
// to be shown and stamped with the time of the block before it: the frames
// after it may refer to it (a dropped reference frame would leave every
// picture up to the next key frame undecodable), but its own time, waited
// for, would hold the picture for the length of the jump. It neither ends
// a seek's skipping nor counts as downloaded. Told once per run of such
// blocks, and in loop mode only in the first pass. False when no frame
// could be allocated: the packet is still the caller's.
bool WebMParser::QueueOutOfPlacePacket(EncodedFrameQueue* queue, const char* tag,
                                       wdm_packet* packet, MediaTime offset, bool firstOfRun,
                                       SeekState& seek) {
  const MediaTime timestamp = PacketTime(packet);
  const MediaTime stamped = seek.newest + offset;
  if (firstOfRun && offset == 0) {
    KIV::LogFuncChannel(kVideoPlayerLogChannel, 0, 0,
                        "WebMParser: a block stamped %llu ms lies far from the blocks around it; "
                        "it is decoded but not shown",
                        static_cast<unsigned long long>(timestamp / kNanosecondsPerMillisecond));
  }
  if (!SendPendingMarkers(stamped, seek)) return false;  // halted until the next seek
  if (queue == m_videoQueue) PushHeldVideo(seek, true);
  // Unsigned arithmetic: the frame reads `stamped`.
  return PushPacket(queue, tag, packet, stamped - timestamp, true);
}
