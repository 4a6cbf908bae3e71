/*
 * Plays the container parser from a script. The constructor makes the encoded queues, which are
 * then filled by the test's push calls or by the reader thread, and a seek flushes them. Teardown
 * sets the closed flag, stops the queues and joins the reader, while the registry records the
 * order of the calls.
 */
#include "tests/doubles/double_parser.h"

#include <gtest/gtest.h>

#include "tests/doubles/double_frames.h"
#include "videoplayer/core/factories.h"

namespace doubles {

namespace {
constexpr int64_t kAudioSpan = 30 * int64_t(kNanosecondsPerSecond);
constexpr MediaTime kVideoStep = 40 * kNanosecondsPerMillisecond;

bool TryPush(EncodedFrameQueue* queue, MediaTime timestamp) {
  // Push waits on a full queue, so checking first keeps the test thread from blocking.
  if (!queue || queue->IsFull()) return false;
  IEncodedFrame* frame = NewEncodedFrame(timestamp);
  if (!frame) return false;
  queue->Push(frame);
  return true;
}
}  // namespace

DoubleParser::DoubleParser(const ParserScript& script, uint32_t trackMask) : m_script(script) {
  bool audio = (trackMask & kTrackMaskAudio) && script.audioTrack;
  if ((trackMask & kTrackMaskVideo) && script.videoTrack) {
    // A limit in the script wins. With 0, video alone gets 30 frames, and video beside a queued
    // audio track is unbounded. Audio that is in the file but not in the mask does not count.
    uint32_t limit = script.videoQueueLimit ? script.videoQueueLimit : audio ? 0xffffffffu : 30u;
    m_videoQueue.emplace(limit);
  }
  if (audio) m_audioQueue.emplace(SpanLimit{kAudioSpan});
  // Started last, because the reader looks at both queues without a lock.
  if (script.readerThread) m_thread = KivThread(&DoubleParser::ReadThread, this);
}

DoubleParser::~DoubleParser() {
  Doubles& doubles = Doubles::Get();
  doubles.Record("~DoubleParser");
  // The decoder factories take the encoded queue by reference and the queues are members here, so
  // decoders have to go first.
  if (doubles.video || doubles.audio) ADD_FAILURE() << "parser destroyed before a decoder";
  // The flag is set before the queues stop, so a reader released from a waiting Push finds it at
  // the next loop test and the join can return.
  m_closed = true;
  if (m_audioQueue) m_audioQueue->Stop();
  if (m_videoQueue) m_videoQueue->Stop();
  m_thread.Join();
  vell::AdvanceManualClockNs(m_script.teardownCost);
  // A newer parser may already be registered; its pointer stays.
  if (doubles.parser == this) doubles.parser = nullptr;
}

void DoubleParser::NoteMetadataCall(const char* getter) {
  if (m_ready.load()) return;
  m_earlyMetadataCalls++;
  ADD_FAILURE() << getter << " called before the metadata are ready: the real parser waits there";
}

const VideoMetadata& DoubleParser::GetVideoMetadata() {
  NoteMetadataCall("GetVideoMetadata");
  return m_script.video;
}

const AudioMetadata& DoubleParser::GetAudioMetadata() {
  NoteMetadataCall("GetAudioMetadata");
  return m_script.audio;
}

void DoubleParser::CloseQueues() {
  Doubles& doubles = Doubles::Get();
  // Recorded before the stops below, so the event shows what the caller had already stopped.
  doubles.Record(doubles.DecodedQueuesStopped() ? "parser.CloseQueues(decoded queues stopped)"
                                                : "parser.CloseQueues(decoded queues open)");
  m_closeCount++;
  m_closed = true;
  if (m_audioQueue) m_audioQueue->Stop();
  if (m_videoQueue) m_videoQueue->Stop();
}

void DoubleParser::Seek(MediaTime time) {
  m_seeks.push_back(time);
  // The flush comes before the decoder doubles are told, so they react to queues already rid of
  // the old frames.
  if (m_audioQueue) m_audioQueue->Flush();
  if (m_videoQueue) m_videoQueue->Flush();
  if (m_endInputOnSeek) EndInput();
  Doubles::Get().OnParserFlushed();
}

EncodedFrameQueue* DoubleParser::GetAudioQueue() { return m_ready.load() ? AudioQueue() : nullptr; }
EncodedFrameQueue* DoubleParser::GetVideoQueue() { return m_ready.load() ? VideoQueue() : nullptr; }

// Uses the queue whether or not the metadata are ready, so a test can fill it beforehand.
bool DoubleParser::TryPushVideo(MediaTime timestamp) { return TryPush(VideoQueue(), timestamp); }
bool DoubleParser::TryPushAudio(MediaTime timestamp) { return TryPush(AudioQueue(), timestamp); }

void DoubleParser::EndInput() {
  if (m_videoQueue) m_videoQueue->Stop();
  if (m_audioQueue) m_audioQueue->Stop();
}

// Interleaves audio and video as a file would, waiting whenever a queue is
// full, until the queues are closed.
void DoubleParser::ReadThread() {
  // Both timestamps come from the round number: with the default step, round 30 pushes audio at 30
  // s but video at 1.2 s. A failed allocation skips that one frame.
  for (uint64_t i = 0; !m_closed.load(); ++i) {
    if (m_audioQueue) {
      if (IEncodedFrame* frame = NewEncodedFrame(i * m_script.readerAudioStep)) m_audioQueue->Push(frame);
    }
    if (m_videoQueue) {
      if (IEncodedFrame* frame = NewEncodedFrame(i * kVideoStep)) m_videoQueue->Push(frame);
    }
  }
}

}  // namespace doubles
