// Per-frame events of the engine. The engine's main loop calls Tick() once per
// frame on the script thread; Tick calls every registered listener once on
// that thread. Register and unregister only on the script thread.
#pragma once

#include <cstddef>

struct IVellEvents {
  // The per-frame event. The arguments carry nothing this module uses.
  virtual void OnVellEvent(int event, void* data) = 0;

 protected:
  ~IVellEvents() = default;
};

struct IVellOS {
  virtual bool RegisterEventListener(IVellEvents* listener, int flags) = 0;
  virtual bool UnregisterEventListener(IVellEvents* listener, int flags) = 0;

 protected:
  ~IVellOS() = default;
};

extern IVellOS* const VeOS;

namespace vell {

// One engine frame. A listener may unregister itself or another during the
// tick; one registered during the tick is first called on the next. Frames
// do not nest: a Tick called while one runs (from a listener, so from a
// script callback, or from another thread) runs nothing and returns false.
bool Tick();
// True while a Tick runs.
bool InTick();
size_t ListenerCount();

}  // namespace vell
