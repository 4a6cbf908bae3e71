// The link-time seam of the controller's tests: the three component
// factories are defined by the doubles (double_factories.cpp) and hand out
// what the test has prepared here, in place of the real parser and decoders.
//
// A test calls Prepare before it constructs a controller, then reaches the
// doubles the controller created through Get(). Script-thread (test-thread)
// only, except Record, which any thread may call.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "videoplayer/core/interfaces.h"

namespace doubles {

class DoubleParser;
class DoubleVideoDecoder;
class DoubleAudioDecoder;

// What the parser double finds in its "file" and how it behaves.
struct ParserScript {
  ParserScript();

  bool videoTrack = true;
  bool audioTrack = true;
  VideoMetadata video;  // VP9, 64x36
  AudioMetadata audio;  // Vorbis, stereo, 48 kHz
  // 0: as the parser does, 30 frames, unbounded while an audio track is queued.
  uint32_t videoQueueLimit = 0;
  // A reader thread that pushes frames until the queues are closed: audio
  // every `readerAudioStep`, video every 40 ms.
  bool readerThread = false;
  MediaTime readerAudioStep = kNanosecondsPerSecond;
  // The manual clock moves this far while the parser is destroyed, so a test
  // can tell what the destructor's stopwatch measured.
  MediaTime teardownCost = 0;
};

struct DoubleSetup {
  ParserScript parser;
  // false: the factory returns null, as for a codec it does not handle.
  bool videoDecoder = true;
  bool audioDecoder = true;
  // The error code a decoder reports from its construction on.
  int32_t videoDecoderError = 0;
  int32_t audioDecoderError = 0;
  // Decode threads that turn every encoded frame into a decoded one.
  bool decoderWorkers = false;
};

class Doubles {
 public:
  // Forgets everything and makes the next factory calls follow `setup`.
  static void Prepare(const DoubleSetup& setup);
  static Doubles& Get();

  DoubleSetup setup;

  // The live doubles; each is null before its factory call and again once
  // the double has been destroyed.
  DoubleParser* parser = nullptr;
  DoubleVideoDecoder* video = nullptr;
  DoubleAudioDecoder* audio = nullptr;

  // What the factories were called with.
  int parserCalls = 0;
  int videoDecoderCalls = 0;
  int audioDecoderCalls = 0;
  IKivStream* stream = nullptr;
  uint32_t trackMask = 0;
  int32_t audioTrackIndex = 0;
  bool looped = false;
  const VideoMetadata* videoDecoderMetadata = nullptr;
  const EncodedFrameQueue* videoDecoderInput = nullptr;
  const AudioMetadata* audioDecoderMetadata = nullptr;
  const EncodedFrameQueue* audioDecoderInput = nullptr;

  // The teardown calls in the order they happened.
  void Record(const std::string& event);
  std::vector<std::string> Events();

  // The parser flushed its queues for a seek: the decoder doubles that serve
  // seeks react to it (see DoubleOutput::ServeSeeksWith).
  void OnParserFlushed();

  // Both decoded queues that exist are stopped (teardown order checks).
  bool DecodedQueuesStopped();

 private:
  std::mutex m_mutex;  // guards m_events
  std::vector<std::string> m_events;
};

}  // namespace doubles
