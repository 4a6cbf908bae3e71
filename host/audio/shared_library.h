// Libraries of the sound stack that are opened on first use rather than
// linked: a process that never plays through ALSA, or never resamples, does
// not map them (with its dependencies, libsoxr alone is 0.4 MiB of resident
// pages). Each is opened once and kept for the process's life, since what it
// made (a PCM handle, a resampler) may outlive any one user.
#pragma once

#include <dlfcn.h>

#include <string>

namespace hostaudio {

// The handle of `soname`, or null with *error saying why.
inline void* OpenSharedLibrary(const char* soname, std::string* error) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    *error = std::string(soname) + " cannot be loaded: " + (why ? why : "unknown reason");
  }
  return handle;
}

// `name` resolved into the function pointer `*function`; false when missing.
template <typename F>
bool Resolve(void* handle, const char* name, F* function) {
  *function = reinterpret_cast<F>(dlsym(handle, name));
  return *function != nullptr;
}

}  // namespace hostaudio
