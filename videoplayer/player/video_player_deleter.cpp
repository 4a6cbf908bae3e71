#include "videoplayer/player/video_player_deleter.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

#include "runtime/kiv_host.h"
#include "runtime/kiv_memory.h"
#include "runtime/kiv_mutex.h"
#include "videoplayer/core/log_channel.h"

namespace {

// At interpreter exit a teardown is waited for this long at most (of real
// time, not of the host clock, which a test may hold still). One whose
// reader is blocked in a stream that never answers, a stalled download that
// nobody resumes, would hold the exit for ever; it is left, with its record,
// to the end of the process. Its thread is blocked, not running, while the
// process ends.
constexpr int64_t kExitWaitMs = 5000;

void LogLeftAtExit(size_t count) {
  KIV::LogFuncChannel(kVideoPlayerLogChannel, 0, 0,
                      "VideoPlayerDeleter: %u player(s) still being torn down at exit, their stream does not "
                      "answer; left to the end of the process",
                      unsigned(count));
}

// Signalled by every teardown thread once its record is done, for the exit's
// wait. Never destroyed: a teardown left blocked at exit may still finish
// while the process unloads.
KivSemaphore& TeardownFinished() {
  alignas(KivSemaphore) static unsigned char storage[sizeof(KivSemaphore)];
  static KivSemaphore* semaphore = new (storage) KivSemaphore;
  return *semaphore;
}

// True once `done()` holds, false when it still does not after the bound.
// Each finished teardown wakes it; a signal left over from an earlier one
// only makes it test again.
template <class Done>
bool WaitAtExit(Done done) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kExitWaitMs);
  for (;;) {
    if (done()) return true;
    const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return done();
    TeardownFinished().WaitFor(uint32_t(left));
  }
}

// The module's one deleter: made on the first handover, registered for
// per-frame events until Shutdown. Script thread only.
struct DeleterState {
  VideoPlayerDeleter* deleter = nullptr;
  bool registered = false;
  bool shutDown = false;
};

DeleterState& Deleter() {
  static DeleterState state;
  return state;
}

// The record holds the controller and a reference to the stream and the sink
// until its thread has torn the controller down.
void TakeOver(PlayerData* record, VideoController* controller, IVellStream* stream,
              IAudioSinkExposed* sink) {
  record->controller = controller;
  if (stream) stream->AddRef();
  record->stream = stream;
  if (sink) sink->AddRef();
  record->audioSink = sink;
  record->done.store(false);
}

}  // namespace

// Holds the deleter in static storage: created on first use, and at unload
// only its list's storage is freed (nothing is left in it after Shutdown).
struct DeleterStorage {
  static VideoPlayerDeleter& Get() {
    static VideoPlayerDeleter deleter;
    return deleter;
  }
};

void VideoPlayerDeleter::Hand(VideoController* controller, IVellStream* stream, IAudioSinkExposed* sink) {
  DeleterState& state = Deleter();
  if (state.shutDown) {
    HandAtExit(controller, stream, sink);
    return;
  }
  if (!state.deleter) state.deleter = &DeleterStorage::Get();
  if (state.deleter->TryHandOver(controller, stream, sink)) return;
  // No record, no room in the list or no thread: memory is short. Tearing
  // the controller down here could wait for ever (its reader may wait in a
  // stream that does not answer), so it waits, in storage that needs no
  // allocation, for a frame on which the handover succeeds.
  if (controller && state.deleter->m_waitingCount < kWaitingCapacity) {
    Waiting& waiting = state.deleter->m_waiting[state.deleter->m_waitingCount++];
    waiting.controller = controller;
    if (stream) stream->AddRef();
    waiting.stream = stream;
    if (sink) sink->AddRef();
    waiting.audioSink = sink;
    if (!state.registered) state.registered = VeOS->RegisterEventListener(state.deleter, 0);
    return;
  }
  KivDelete(controller);  // a last resort, with so many handovers waiting already
}

// False when memory is short; nothing has changed then.
bool VideoPlayerDeleter::TryHandOver(VideoController* controller, IVellStream* stream, IAudioSinkExposed* sink) {
  PlayerData* record = KivNew<PlayerData>("PlayerData", "VideoPlayer", __LINE__);
  if (!record) return false;
  if (!m_players.TryPushBack(record)) {
    KivDelete(record);
    return false;
  }
  TakeOver(record, controller, stream, sink);
  if (!GiveToSpare(record)) record->thread = KivThread(&VideoPlayerDeleter::DestroyController, record);
  if (!record->thread.Joinable()) {
    m_players.pop_back();
    record->controller = nullptr;  // stays the caller's
    if (sink) sink->Release();
    if (stream) stream->Release();
    KivDelete(record);
    return false;
  }
  DeleterState& state = Deleter();
  if (!state.registered) state.registered = VeOS->RegisterEventListener(this, 0);
  return true;
}

void VideoPlayerDeleter::HandAtExit(VideoController* controller, IVellStream* stream, IAudioSinkExposed* sink) {
  PlayerData* record = KivNew<PlayerData>("PlayerData", "VideoPlayer", __LINE__);
  if (!record) {
    KivDelete(controller);
    return;
  }
  TakeOver(record, controller, stream, sink);
  // Nothing reaps after exit's reaping: the teardown is waited for here,
  // within the exit's bound.
  record->thread = KivThread(&VideoPlayerDeleter::DestroyController, record);
  if (!record->thread.Joinable()) DestroyController(record);
  if (WaitAtExit([record] { return record->done.load(); })) {
    ReleaseRecord(record);
  } else {
    LogLeftAtExit(1);
  }
}

// Handovers that memory refused before; each goes as soon as one succeeds.
void VideoPlayerDeleter::RetryWaiting() {
  for (size_t i = 0; i < m_waitingCount;) {
    Waiting& waiting = m_waiting[i];
    if (!TryHandOver(waiting.controller, waiting.stream, waiting.audioSink)) return;  // still short
    if (waiting.audioSink) waiting.audioSink->Release();
    if (waiting.stream) waiting.stream->Release();
    m_waiting[i] = m_waiting[--m_waitingCount];
    m_waiting[m_waitingCount] = Waiting();
  }
}

// The teardown thread's whole work; `done` is its last access to the record.
void VideoPlayerDeleter::DestroyController(void* argument) {
  auto* record = static_cast<PlayerData*>(argument);
  KivDelete(std::exchange(record->controller, nullptr));
  record->done.store(true);
  TeardownFinished().Signal();
}

// A parked teardown thread: the record its handover gives it, or none at
// Shutdown or when it is no longer needed.
void VideoPlayerDeleter::SpareMain(void* argument) {
  auto* spare = static_cast<TeardownSpare*>(argument);
  // Woken by a drop on the script thread, which must not lose its core to
  // the teardown there and then.
  KivThreadYieldToWaker();
  spare->wake.Wait();
  if (PlayerData* record = spare->record.load()) DestroyController(record);
}

// The record's thread becomes the spare's, which starts on it at once; the
// spare's storage goes with the record until the thread is joined.
bool VideoPlayerDeleter::GiveToSpare(PlayerData* record) {
  if (m_spareCount == 0) return false;
  TeardownSpare* spare = std::exchange(m_spares[--m_spareCount], nullptr);
  record->thread = std::move(spare->thread);
  record->spare = spare;
  spare->record.store(record);
  spare->wake.Signal();
  return true;
}

// The parked thread returns as soon as it wakes: the join waits for no teardown.
void VideoPlayerDeleter::StopSpare(TeardownSpare* spare) {
  spare->record.store(nullptr);
  spare->wake.Signal();
  spare->thread.Join();
  KivDelete(spare);
}

void VideoPlayerDeleter::StopSparesBeyond(size_t count) {
  while (m_spareCount > count) StopSpare(std::exchange(m_spares[--m_spareCount], nullptr));
}

// One for each live player and each handover waiting for memory.
size_t VideoPlayerDeleter::SparesWanted(size_t livePlayers) const {
  return std::min(livePlayers + m_waitingCount, kSpareCapacity);
}

void VideoPlayerDeleter::KeepSpares(size_t livePlayers) {
  DeleterState& state = Deleter();
  if (state.shutDown) return;
  if (!state.deleter) state.deleter = &DeleterStorage::Get();
  VideoPlayerDeleter& deleter = *state.deleter;
  if (!state.registered) state.registered = VeOS->RegisterEventListener(&deleter, 0);
  const size_t wanted = deleter.SparesWanted(livePlayers);
  while (deleter.m_spareCount < wanted) {
    auto* spare = KivNew<TeardownSpare>("VideoPlayerDeleter::Spare", "VideoPlayer", __LINE__);
    if (!spare) return;
    spare->thread = KivThread(&VideoPlayerDeleter::SpareMain, spare);
    if (!spare->thread.Joinable()) {
      KivDelete(spare);
      return;
    }
    deleter.m_spares[deleter.m_spareCount++] = spare;
  }
}

void VideoPlayerDeleter::TrimSpares(size_t livePlayers) {
  DeleterState& state = Deleter();
  if (!state.deleter) return;
  state.deleter->StopSparesBeyond(state.deleter->SparesWanted(livePlayers));
}

// Script thread, once the teardown thread has finished: the sink first, then
// the stream, as the controller used them.
void VideoPlayerDeleter::ReleaseRecord(PlayerData* record) {
  record->thread.Join();
  KivDelete(std::exchange(record->spare, nullptr));
  if (record->audioSink) record->audioSink->Release();
  if (record->stream) record->stream->Release();
  KivDelete(std::exchange(record->controller, nullptr));  // none is left after the teardown
  KivDelete(record);
}

void VideoPlayerDeleter::OnVellEvent(int, void*) { Reap(); }

void VideoPlayerDeleter::Reap() {
  RetryWaiting();
  for (size_t i = 0; i < m_players.size();) {
    PlayerData* record = m_players[i];
    if (!record->done.load()) {
      ++i;
      continue;
    }
    ReleaseRecord(record);  // joins a thread that has finished
    m_players.erase(m_players.begin() + ptrdiff_t(i));
  }
  // An empty list gives its storage back, so that no tracked block of the
  // deleter outlives the players it served.
  if (m_players.empty() && m_players.capacity() != 0) {
    TrackableContainer<PlayerData*>("VideoPlayerDeleter::m_players").swap(m_players);
  }
}

void VideoPlayerDeleter::ReapAtExit() {
  const bool allReaped = WaitAtExit([this] {
    Reap();
    return m_players.empty();
  });
  if (!allReaped) LogLeftAtExit(m_players.size());
}

void VideoPlayerDeleter::Shutdown() {
  DeleterState& state = Deleter();
  if (state.deleter) {
    state.deleter->StopSparesBeyond(0);
    state.deleter->ReapAtExit();
    if (state.registered) VeOS->UnregisterEventListener(state.deleter, 0);
    state.registered = false;
  }
  state.shutDown = true;
}

size_t VideoPlayerDeleter::PendingCount() {
  DeleterState& state = Deleter();
  return state.deleter ? state.deleter->m_players.size() + state.deleter->m_waitingCount : 0;
}
