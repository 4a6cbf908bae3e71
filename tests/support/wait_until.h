// The one way a test waits for another thread: for a condition, within a
// bound of real time, with a result the caller must check. A wait that runs
// out has failed (the thread never got there), so every caller asserts on
// it; a wait whose result is ignored passes whatever the code does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace testwait {

// Far beyond what any wait takes even under ThreadSanitizer on a loaded
// machine; reaching it means the condition never came.
constexpr std::chrono::milliseconds kBound{30000};

}  // namespace testwait

// True once `done()` holds; false when it still does not after `bound`.
// Tests it at once, then yields for a while (most waits end within
// microseconds), then every millisecond.
template <class Done>
[[nodiscard]] bool WaitUntil(Done done, std::chrono::milliseconds bound = testwait::kBound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (int tries = 0;; ++tries) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return done();
    if (tries < 100) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// The same for a condition guarded by `mutex` and announced on `changed`:
// `lock` holds `mutex` on entry and on return.
template <class Done>
[[nodiscard]] bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, Done done,
                             std::chrono::milliseconds bound = testwait::kBound) {
  return changed.wait_for(lock, bound, done);
}
