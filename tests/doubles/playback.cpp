/*
 * Drives one controller through its states. The registry is prepared first, then the controller is
 * constructed; after that, filling or draining the doubles' queues sets up a transition and Update
 * lets the controller take it. Timestamps continue from one fill to the next.
 */
#include "tests/doubles/playback.h"

#include <gtest/gtest.h>

#include "runtime/kiv_memory.h"

namespace doubles {

namespace {
const uint8_t kNoBytes[1] = {0};

// The options override these four flags of the setup; its other settings pass through.
DoubleSetup Adjust(const PlaybackOptions& options, DoubleSetup setup) {
  setup.parser.audioTrack = options.audioTrack;
  setup.parser.videoTrack = options.videoTrack;
  setup.audioDecoder = options.audioDecoder;
  setup.videoDecoder = options.videoDecoder;
  return setup;
}
}  // namespace

Playback::Playback(PlaybackOptions options, DoubleSetup setup)
    : m_options(options), m_stream(kNoBytes, kNoBytes) {
  // This has to precede Construct, since the factories follow whatever the registry holds when the
  // controller calls them. The sink must exist by then too, as its pointer is handed over.
  Doubles::Prepare(Adjust(options, setup));
  if (options.sink) m_sink.emplace(options.sinkPlays);
  if (options.construct) Construct();
}

void Playback::Construct() {
  m_controller = KivNew<VideoController>("VideoPlayer.m_video", "VideoPlayer", __LINE__, Sink(), m_stream,
                                         m_options.audioTrackIndex, m_options.looped);
}

// The destructor calls this before the members go, so the sink and the stream outlive the
// controller that was given them.
void Playback::Destroy() {
  KivDelete(m_controller);
  m_controller = nullptr;
}

State Playback::Update() {
  m_controller->Update();
  return m_controller->GetState();
}

bool Playback::SinkKeepsTime() const {
  return m_options.sink && m_options.audioTrack && m_options.audioDecoder;
}

void Playback::AdvanceMedia(MediaTime by) {
  if (SinkKeepsTime()) {
    m_sink->SetMediaTime(m_sink->GetMediaTime() + by);
  } else {
    vell::AdvanceManualClockNs(by);
  }
}

void Playback::FillPictures() {
  // The timestamp advances only after a successful push, so a refused one is the first tried at
  // the next fill.
  if (!Video()) return;
  while (Video()->Output().TryPush(m_nextPicture)) m_nextPicture += Ms(40);
}

void Playback::FillPcm() {
  if (!Audio()) return;
  while (Audio()->Output().TryPush(m_nextPcm)) m_nextPcm += Ms(20);
}

void Playback::FillQueues() {
  FillPictures();
  FillPcm();
  if (EncodedFrameQueue* audio = Parser().AudioQueue()) {
    // Two frames are enough: the queue is bounded by time, and 0 to 30 s spans its whole limit.
    Parser().TryPushAudio(0);
    Parser().TryPushAudio(30 * kNanosecondsPerSecond);
    EXPECT_TRUE(audio->IsFull());
    // As a reader 30 s ahead leaves it: video is still queued beside the
    // audio, so the pictures are not held behind the audio.
    if (EncodedFrameQueue* video = Parser().VideoQueue(); video && video->Count() == 0) Parser().TryPushVideo(0);
  } else {
    // With the default limit this pushes 30 frames, 0 to 1160 ms, and ends at the first refusal,
    // which comes at once when there is no video queue.
    for (MediaTime t = 0; Parser().TryPushVideo(t);) t += Ms(40);
  }
}

void Playback::EndDecodedQueues() {
  // Pop runs only while something is queued, so it has nothing to wait for. PCM frames are left in
  // their queue.
  if (PictureQueue* pictures = Pictures()) {
    while (pictures->Count() > 0) pictures->Pop();
    pictures->Stop();
  }
  if (PcmQueue* pcm = Pcm()) pcm->Stop();
}

void Playback::ReachState(State state) {
  // GetState goes through the controller, which does not exist yet in this state.
  if (state == UNINITIALIZED) return;  // not constructed yet
  switch (state) {
    case UNINITIALIZED:
    case PARSING_METADATA:
      break;
    case INITIAL_BUFFERING:
      BecomeReady();
      Update();
      break;
    case PLAYING:
      // Each state is reached through the one before it, and the check at the end runs at every
      // level, so the first step that goes wrong is reported by name.
      ReachState(INITIAL_BUFFERING);
      FillQueues();
      Update();
      break;
    case BUFFERING:
      ReachState(PLAYING);
      if (Audio()) {
        Audio()->Output().PopFront(21);  // 9 left: running low
      } else {
        Video()->Output().PopFront(5);
      }
      Update();
      break;
    case FINISHING_BUFFERING:
      ReachState(BUFFERING);
      // Only decoded frames were taken out, so the encoded queues need no refill. After 30 PCM
      // frames from 0, this goes on at 600 ms.
      FillPcm();
      FillPictures();
      Update();
      break;
    case DONE:
      ReachState(PLAYING);
      EndDecodedQueues();
      if (Sink()) Sink()->SetFinished(true);
      Update();
      break;
  }
  EXPECT_STREQ(StateName(state), StateName(GetState())) << "on the way there";
}

}  // namespace doubles
