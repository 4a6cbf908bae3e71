// Interleaved two-channel float from a source rate to another, for the
// host's wave output and the engine's channel users: one high-quality
// resampler (libsoxr, opened when the first one is made) so that a file at
// 44,100 Hz sounds the same through either path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace hostaudio {

class Resampler {
 public:
  // Null when libsoxr cannot be loaded or refuses the rates; *error says why.
  static std::unique_ptr<Resampler> Create(uint32_t fromRate, uint32_t toRate, std::string* error);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // Takes up to `frames` frames from `in` (*used says how many) and writes up
  // to `capacity` into `out` (*produced). With `in` null and `frames` 0 it
  // drains what it holds; `used` may then be null.
  void Process(const float* in, size_t frames, size_t* used, float* out, size_t capacity, size_t* produced);
  // Forgets what it holds (a seek, or a new start after draining).
  void Clear();

 private:
  struct Library;
  static const Library& Loaded();
  Resampler(const Library& library, void* state) : m_library(library), m_state(state) {}
  const Library& m_library;
  void* m_state;
};

}  // namespace hostaudio
