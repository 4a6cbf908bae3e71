#include "vell/events.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

class VellOS final : public IVellOS {
 public:
  bool RegisterEventListener(IVellEvents* listener, int) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!listener || std::find(m_listeners.begin(), m_listeners.end(), listener) != m_listeners.end())
      return false;
    m_listeners.push_back(listener);
    return true;
  }

  bool UnregisterEventListener(IVellEvents* listener, int) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find(m_listeners.begin(), m_listeners.end(), listener);
    if (it == m_listeners.end()) return false;
    *it = nullptr;  // compacted after the tick, so indices stay put during one
    if (m_tickDepth == 0) Compact();
    return true;
  }

  // The lock is dropped around each call: listeners register, unregister and
  // run script, none of which may happen under the host's lock. A frame
  // inside a frame would run each listener's per-frame work inside its own
  // (a player's update inside the callback it is making), and a callback
  // that ticks would recurse without bound.
  bool Tick() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_tickDepth != 0) return false;
    m_tickDepth++;
    size_t count = m_listeners.size();
    for (size_t i = 0; i < count; ++i) {
      IVellEvents* listener = m_listeners[i];
      if (!listener) continue;
      lock.unlock();
      listener->OnVellEvent(0, nullptr);
      lock.lock();
    }
    if (--m_tickDepth == 0) Compact();
    return true;
  }

  bool InTick() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tickDepth != 0;
  }

  size_t Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return size_t(std::count_if(m_listeners.begin(), m_listeners.end(), [](auto* l) { return l; }));
  }

 private:
  void Compact() { m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), nullptr), m_listeners.end()); }

  std::mutex m_mutex;  // guards the two fields below
  std::vector<IVellEvents*> m_listeners;
  int m_tickDepth = 0;
};

VellOS& OS() {
  static VellOS* os = new VellOS;
  return *os;
}

}  // namespace

IVellOS* const VeOS = &OS();

namespace vell {

bool Tick() { return OS().Tick(); }
bool InTick() { return OS().InTick(); }
size_t ListenerCount() { return OS().Count(); }

}  // namespace vell
