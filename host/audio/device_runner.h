// The thread that feeds an output device, and the device it feeds, as the
// engine mixer and the wave layer each own one. The owner serialises Start
// and Stop with a control mutex of its own; the device pointer and the stop
// flag are guarded by the owner's state mutex, the one its thread takes
// every period to mix, so that a mix and a device change never overlap.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "host/audio/output_device.h"

namespace hostaudio {

class DeviceRunner {
 public:
  explicit DeviceRunner(std::mutex& state) : m_state(state) {}
  DeviceRunner(const DeviceRunner&) = delete;
  DeviceRunner& operator=(const DeviceRunner&) = delete;

  // Control mutex held, not running: the runner owns `device` from here,
  // and `body` feeds it on a new thread until StopRequested.
  template <class Body>
  void Start(OutputDevice* device, Body body) {
    {
      std::lock_guard<std::mutex> lock(m_state);
      m_device = device;
      m_stop = false;
    }
    m_thread = std::thread(std::move(body));
    m_running = true;
  }

  // Control mutex held. Wakes a write that waits for the device, joins the
  // thread, then, under the state mutex, runs `gone` (what the device will
  // never play is the owner's to settle) before the device is closed.
  template <class Gone>
  void Stop(Gone gone) {
    if (!m_running.load()) return;
    {
      std::lock_guard<std::mutex> lock(m_state);
      m_stop = true;
      m_device->Interrupt();
    }
    m_thread.join();
    m_running = false;
    std::lock_guard<std::mutex> lock(m_state);
    gone();
    delete m_device;
    m_device = nullptr;
  }

  // Any thread; the owner reads it without its control mutex for a fast
  // path, and takes the mutex before acting on false.
  bool Running() const { return m_running.load(); }

  // State mutex held.
  OutputDevice* Device() const { return m_device; }
  bool StopRequested() const { return m_stop; }
  // State mutex held, on the runner's thread: plays on `device` in place of
  // the current one, which failed.
  void Replace(OutputDevice* device) {
    delete m_device;
    m_device = device;
  }

  // Any thread; "" and 0 without a device.
  std::string Kind() {
    std::lock_guard<std::mutex> lock(m_state);
    return m_device ? m_device->Kind() : "";
  }
  uint64_t PlayedFrames() {
    std::lock_guard<std::mutex> lock(m_state);
    return m_device ? m_device->PlayedFrames() : 0;
  }

 private:
  std::mutex& m_state;
  OutputDevice* m_device = nullptr;    // guarded by m_state
  bool m_stop = false;                 // guarded by m_state
  std::atomic<bool> m_running{false};  // written under the owner's control mutex
  std::thread m_thread;                // under the owner's control mutex
};

// The layer that owns a device runner: a T made on first use and never
// destroyed, whose device thread `close` stops at exit (before the host's own
// statics go), not a static destructor.
template <class T, void (T::*kClose)()>
T& LayerClosedAtExit() {
  static T* layer = [] {
    std::atexit([] { (LayerClosedAtExit<T, kClose>().*kClose)(); });
    return new T();
  }();
  return *layer;
}

}  // namespace hostaudio
