// Deferred destruction of players. Tearing a VideoController down joins the
// reader, decoder, converter and sink threads, which can take long; a dying
// VideoPlayer never does it on the script thread. It lets go of its sink
// first (the controller's ReleaseSink, on the script thread, which drives
// the sink), then hands the controller and its stream to the module's one
// VideoPlayerDeleter: the controller is destroyed on a thread of its own,
// and the deleter's per-frame event, on the script thread, releases the
// stream of every record whose thread has finished. So the script-visible
// objects are released on the script thread, and the stream only after the
// controller that still reads it is gone. (Hand still takes a sink, for a
// caller whose controller keeps one; the player passes none.)
//
// Starting a thread costs the starter 30-200 us, and on a loaded machine the
// new thread may take the starter's core for milliseconds: too much for a
// script that drops a player between two frames. So each live player has
// its teardown thread started ahead, when the player is created or
// re-initialised (which start threads of their own anyway), parked on a
// semaphore of its own (a `TeardownSpare`); a handover gives the record to
// a parked spare and starts no thread, however many players a script drops
// at once. Only when none is parked (memory refused one, or more than
// kSpareCapacity players live) does the handover start the thread itself.
// The wake-up is a semaphore's signal, 5-30 us; on cores that other threads
// keep busy, the kernel may still end the script thread's time slice there,
// as it would at its next tick.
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

#include "runtime/kiv_mutex.h"
#include "runtime/kiv_thread.h"
#include "runtime/trackable_container.h"
#include "videoplayer/controller/video_controller.h"
#include "videoplayer/core/audio_sink_exposed.h"

struct TeardownSpare;

// One destroyed player (tracked as "PlayerData").
struct PlayerData {
  VideoController* controller = nullptr;  // owned; the teardown thread's until `done`, then null
  IVellStream* stream = nullptr;          // counted; script thread only
  IAudioSinkExposed* audioSink = nullptr; // counted, or null; script thread only
  std::atomic<bool> done{false};  // set by the teardown thread once the controller is gone
  KivThread thread;  // script thread only (started or taken from a spare, joined)
  TeardownSpare* spare = nullptr;  // owned, or null; script thread only, freed once `thread` is joined
};

// A teardown thread parked ahead of need (tracked as
// "VideoPlayerDeleter::Spare"). The script thread writes `record` and then
// signals `wake`, once: a record to tear down, or null for "exit". The
// parked thread reads `record` only after its wait returns. Freed by the
// script thread after joining the thread, never by the thread itself: the
// signal may still be inside the semaphore when the waiter returns.
struct TeardownSpare {
  KivThread thread;  // script thread only; moved into the record at handover
  KivSemaphore wake;
  std::atomic<PlayerData*> record{nullptr};  // written before `wake` is signalled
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

  // Script thread, where a player is created or has handed over its old
  // controller for a new one: keeps a parked teardown thread for each of
  // the `livePlayers` and for each handover waiting for memory (at most
  // kSpareCapacity). The first call creates the deleter and registers it
  // for per-frame events, so that the first drop pays for neither. A spare
  // that memory or the OS refuses is not retried here; the handover then
  // starts its own thread.
  static void KeepSpares(size_t livePlayers);
  // Script thread, after a dying player's Hand: ends the spares beyond
  // what `livePlayers` and the waiting handovers need (only after a
  // handover that memory refused and that does not wait), so that no
  // thread outlives the players it was kept for. Starts none.
  static void TrimSpares(size_t livePlayers);

  // Script thread, at interpreter exit: wakes and joins the parked
  // threads, waits for every teardown (within the bound), releases the
  // records and unregisters; later handovers are torn down at once, and
  // no thread is parked any more.
  static void Shutdown();

  // Records not yet reaped and handovers still waiting; for tests.
  static size_t PendingCount();

  // Reaps the finished records, in handover order.
  void OnVellEvent(int event, void* data) override;

 private:
  VideoPlayerDeleter() = default;
  ~VideoPlayerDeleter() = default;
  static void DestroyController(void* record);
  static void SpareMain(void* spare);
  bool GiveToSpare(PlayerData* record);
  static void StopSpare(TeardownSpare* spare);
  void StopSparesBeyond(size_t count);
  size_t SparesWanted(size_t livePlayers) const;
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

  // Parked spares, script thread only. One for each live player is enough
  // for drops in any burst; beyond this many a handover starts its thread.
  static constexpr size_t kSpareCapacity = 64;
  TeardownSpare* m_spares[kSpareCapacity] = {};
  size_t m_spareCount = 0;

  friend struct DeleterStorage;
};
