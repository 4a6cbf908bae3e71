/*
 * Converts interleaved stereo float audio between sample rates through libsoxr, whose functions
 * are looked up at run time rather than linked. Create asks Loaded for the function table, makes a
 * soxr state with it and wraps both in a Resampler. Process, Clear and the destructor call through
 * that table on that state, so an object exists only with a complete table and a live state.
 */
#include "host/audio/resampler.h"

#include <soxr.h>

#include "host/audio/shared_library.h"

namespace hostaudio {

struct Resampler::Library {
  decltype(&soxr_io_spec) io_spec = nullptr;
  decltype(&soxr_quality_spec) quality_spec = nullptr;
  decltype(&soxr_create) create = nullptr;
  decltype(&soxr_process) process = nullptr;
  decltype(&soxr_clear) clear = nullptr;
  decltype(&soxr_delete) destroy = nullptr;
  std::string error;  // why it could not be loaded; empty once loaded
};

// The static is filled once, on the first call. A failed load is kept too, so later calls to
// Create report the same error without trying again.
const Resampler::Library& Resampler::Loaded() {
  static const Library library = [] {
    Library s;
    void* handle = OpenSharedLibrary("libsoxr.so.0", &s.error);
    // One missing function makes the whole table unusable: create is cleared even if it was found,
    // so no state is made that could not later be destroyed.
    if (handle && !(Resolve(handle, "soxr_io_spec", &s.io_spec) &&
                    Resolve(handle, "soxr_quality_spec", &s.quality_spec) &&
                    Resolve(handle, "soxr_create", &s.create) && Resolve(handle, "soxr_process", &s.process) &&
                    Resolve(handle, "soxr_clear", &s.clear) && Resolve(handle, "soxr_delete", &s.destroy))) {
      s.error = "libsoxr.so.0 lacks a function the resampler uses";
      s.create = nullptr;  // what Create looks at
    }
    return s;
  }();
  return library;
}

std::unique_ptr<Resampler> Resampler::Create(uint32_t fromRate, uint32_t toRate, std::string* error) {
  const Library& soxr = Loaded();
  if (!soxr.create) {
    *error = soxr.error;
    return nullptr;
  }
  soxr_io_spec_t io = soxr.io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr.quality_spec(SOXR_HQ, 0);
  soxr_error_t failed = nullptr;
  soxr_t state = soxr.create(fromRate, toRate, 2, &failed, &io, &quality, nullptr);
  if (failed || !state) {
    *error = std::string("the resampler refuses ") + std::to_string(fromRate) + " Hz: " +
             (failed ? failed : "no state");
    if (state) soxr.destroy(state);
    return nullptr;
  }
  return std::unique_ptr<Resampler>(new Resampler(soxr, state));
}

Resampler::~Resampler() { m_library.destroy(static_cast<soxr_t>(m_state)); }

void Resampler::Process(const float* in, size_t frames, size_t* used, float* out, size_t capacity,
                        size_t* produced) {
  m_library.process(static_cast<soxr_t>(m_state), in, frames, used, out, capacity, produced);
}

void Resampler::Clear() { m_library.clear(static_cast<soxr_t>(m_state)); }

}  // namespace hostaudio
