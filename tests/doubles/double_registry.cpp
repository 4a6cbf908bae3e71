/*
 * Keeps the single record through which the test, the factories and the doubles find each other.
 * Prepare resets it, the factories then store their arguments and the doubles they made, and the
 * doubles report back as they are torn down. The mutex covers the event list alone.
 */
#include "tests/doubles/double_registry.h"

#include "tests/doubles/double_decoders.h"
#include "tests/doubles/double_parser.h"

namespace doubles {

ParserScript::ParserScript() {
  video.codec = VideoCodecVp9;
  video.width = 64;
  video.height = 36;
  audio.codec = AudioCodecVorbis;
  audio.channels = 2;
  audio.sampleRate = 48000;
}

Doubles& Doubles::Get() {
  static Doubles doubles;
  return doubles;
}

void Doubles::Prepare(const DoubleSetup& setup) {
  Doubles& d = Get();
  d.setup = setup;
  // Only the pointers are dropped; no double is deleted here.
  d.parser = nullptr;
  d.video = nullptr;
  d.audio = nullptr;
  d.parserCalls = d.videoDecoderCalls = d.audioDecoderCalls = 0;
  d.stream = nullptr;
  d.trackMask = 0;
  d.audioTrackIndex = 0;
  d.looped = false;
  d.videoDecoderMetadata = nullptr;
  d.videoDecoderInput = nullptr;
  d.audioDecoderMetadata = nullptr;
  d.audioDecoderInput = nullptr;
  std::lock_guard<std::mutex> lock(d.m_mutex);
  d.m_events.clear();
}

void Doubles::Record(const std::string& event) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_events.push_back(event);
}

std::vector<std::string> Doubles::Events() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_events;
}

void Doubles::OnParserFlushed() {
  if (video) video->Output().OnParserFlushed();
  if (audio) audio->Output().OnParserFlushed();
}

bool Doubles::DecodedQueuesStopped() {
  // A decoder that does not exist counts as stopped: with audio alone the PCM queue decides, and
  // with neither the result is true.
  bool pictures = !video || video->GetFrameQueue()->IsStopped();
  bool pcm = !audio || audio->GetFrameQueue()->IsStopped();
  return pictures && pcm;
}

}  // namespace doubles
