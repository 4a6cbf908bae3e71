// One VideoController over the doubles, made the way its owner makes it
// (KivNew under "VideoPlayer.m_video"), with the paths that bring it into
// each state. Test thread only.
#pragma once

#include <cstdint>
#include <optional>

#include "tests/doubles/double_decoders.h"
#include "tests/doubles/double_parser.h"
#include "tests/doubles/double_registry.h"
#include "tests/doubles/double_sink.h"
#include "videoplayer/controller/video_controller.h"
#include "tests/support/memory_doubles.h"

namespace doubles {

struct PlaybackOptions {
  bool sink = true;
  bool sinkPlays = false;  // the sink takes PCM frames on a thread of its own
  bool audioTrack = true;
  bool videoTrack = true;
  bool audioDecoder = true;  // false: the factory returns null (an AAC track, say)
  bool videoDecoder = true;
  int32_t audioTrackIndex = 1;
  bool looped = false;
  bool construct = true;  // false: call Construct() later
};

constexpr MediaTime Ms(uint64_t milliseconds) { return milliseconds * kNanosecondsPerMillisecond; }

class Playback {
 public:
  explicit Playback(PlaybackOptions options = {}, DoubleSetup setup = {});
  ~Playback() { Destroy(); }
  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;

  void Construct();
  void Destroy();

  VideoController& Controller() { return *m_controller; }
  bool HasController() const { return m_controller != nullptr; }
  State Update();
  State GetState() { return m_controller->GetState(); }

  DoubleParser& Parser() { return *Doubles::Get().parser; }
  DoubleVideoDecoder* Video() { return Doubles::Get().video; }
  DoubleAudioDecoder* Audio() { return Doubles::Get().audio; }
  DoubleSink* Sink() { return m_sink ? &*m_sink : nullptr; }
  PictureQueue* Pictures() { return Video() ? Video()->GetFrameQueue() : nullptr; }
  PcmQueue* Pcm() { return Audio() ? Audio()->GetFrameQueue() : nullptr; }
  const PlaybackOptions& Options() const { return m_options; }

  // The sink keeps the media clock (it was given and audio reaches it);
  // otherwise the controller's stopwatch does.
  bool SinkKeepsTime() const;
  // Moves the media clock: the sink's position when it keeps time, else the
  // host's manual clock (which also moves the buffer timer).
  void AdvanceMedia(MediaTime by);

  void BecomeReady() { Parser().SetMetadataReady(); }
  // Tops up every queue INITIAL_BUFFERING waits for: pictures every 40 ms
  // and PCM frames every 20 ms, continuing from the last ones pushed, 30 s of
  // encoded audio, or 30 encoded video frames without audio.
  void FillQueues();
  void FillPictures();
  void FillPcm();
  // Along the ordinary path; expects to arrive there.
  void ReachState(State state);
  // Every picture taken from the front and the decoders' queues stopped:
  // the decoders have delivered everything.
  void EndDecodedQueues();

 private:
  PlaybackOptions m_options;
  std::optional<DoubleSink> m_sink;
  TestMemoryStream m_stream;
  VideoController* m_controller = nullptr;
  MediaTime m_nextPicture = 0;
  MediaTime m_nextPcm = 0;
};

}  // namespace doubles
