// Deferred destruction of players. Tearing a VideoController down joins the
// reader, decoder, converter and sink threads, which can take long; a dying
// VideoPlayer never does it on the script thread. It hands the controller,
// its stream and its sink to the module's one VideoPlayerDeleter: the
// controller is destroyed on a thread of its own, and the deleter's
// per-frame event, on the script thread, releases the sink and then the
// stream of every record whose thread has finished. So the script-visible
// objects are released on the script thread, and only after the controller
// that still uses them (the sink's Stop, the parser's stream) is gone.
//
// At interpreter exit the module calls Shutdown: it waits for every
// outstanding teardown, releases what the records hold and unregisters the
// deleter; a player dying after that is torn down at once, and waited for,
// so nothing is left running when the process unloads the module. The wait
// is bounded (5 s a teardown): one whose stream never answers is left, with
// a log line, to the end of the process, where it would hold the exit for
// ever.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/kiv_thread.h"
#include "runtime/trackable_container.h"
#include "videoplayer/controller/video_controller.h"
#include "videoplayer/core/audio_sink_exposed.h"

// One destroyed player (tracked as "PlayerData").
struct PlayerData {
  VideoController* controller = nullptr;  // owned; the teardown thread's until `done`, then null
  IVellStream* stream = nullptr;          // counted; script thread only
  IAudioSinkExposed* audioSink = nullptr; // counted, or null; script thread only
  std::atomic<bool> done{false};  // set by the teardown thread once the controller is gone
  KivThread thread;  // script thread only (started, joined)
};

class VideoPlayerDeleter : public IVellEvents {
 public:
  // Script thread. Takes `controller` over (may be null) and its own
  // references to `stream` and `sink` (either may be null), and starts the
  // teardown. Never waits, except after Shutdown. When memory is short (no
  // record, no thread) the handover waits, in storage of the deleter's own,
  // and is tried again on every frame; only with 64 such handovers waiting
  // is a controller destroyed on this thread.
  static void Hand(VideoController* controller, IVellStream* stream, IAudioSinkExposed* sink);

  // Script thread, at interpreter exit: waits for every teardown (within
  // the bound), releases the records and unregisters; later handovers are
  // torn down at once.
  static void Shutdown();

  // Records not yet reaped and handovers still waiting; for tests.
  static size_t PendingCount();

  // Reaps the finished records, in handover order.
  void OnVellEvent(int event, void* data) override;

 private:
  VideoPlayerDeleter() = default;
  ~VideoPlayerDeleter() = default;
  static void DestroyController(void* record);
  static void HandAtExit(VideoController* controller, IVellStream* stream, IAudioSinkExposed* sink);
  bool TryHandOver(VideoController* controller, IVellStream* stream, IAudioSinkExposed* sink);
  void RetryWaiting();
  static void ReleaseRecord(PlayerData* record);
  void Reap();
  void ReapAtExit();

  // Script thread only. In handover order.
  TrackableContainer<PlayerData*> m_players{"VideoPlayerDeleter::m_players"};
  // Handovers that memory refused, with their own references; script
  // thread only. Enough for every player a script drops while memory is
  // short, with no allocation of their own.
  struct Waiting {
    VideoController* controller = nullptr;
    IVellStream* stream = nullptr;
    IAudioSinkExposed* audioSink = nullptr;
  };
  static constexpr size_t kWaitingCapacity = 64;
  Waiting m_waiting[kWaitingCapacity];
  size_t m_waitingCount = 0;

  friend struct DeleterStorage;
};
