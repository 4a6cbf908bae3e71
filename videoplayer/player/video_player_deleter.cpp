#include "videoplayer/player/video_player_deleter.h"

#include <utility>

#include "runtime/kiv_host.h"
#include "runtime/kiv_memory.h"
#include "runtime/kiv_mutex.h"
#include "videoplayer/core/log_channel.h"

namespace {

// At interpreter exit a teardown is waited for this long at most (counted in
// 1 ms sleeps, not on the host clock, which a test may hold still). One whose
// reader is blocked in a stream that never answers, a stalled download that
// nobody resumes, would hold the exit for ever; it is left, with its record,
// to the end of the process. Its thread is blocked, not running, while the
// process ends.
constexpr int kExitWaitMs = 5000;

void LogLeftAtExit(size_t count) {
  KIV::LogFuncChannel(kVideoPlayerLogChannel, 0, 0,
                      "VideoPlayerDeleter: %u player(s) still being torn down at exit, their stream does not "
                      "answer; left to the end of the process",
                      unsigned(count));
}

// True once `done()` holds, false when it still does not after the bound.
template <class Done>
bool WaitAtExit(Done done) {
  for (int i = 0; i < kExitWaitMs; ++i) {
    if (done()) return true;
    KivThreadSleep(1);
  }
  return done();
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
  PlayerData* record = KivNew<PlayerData>("PlayerData", "VideoPlayer", __LINE__);
  if (!record) {
    // No record, no thread: the player still has to die, so its controller
    // goes here, before the stream and the sink it uses.
    KivDelete(controller);
    return;
  }
  record->controller = controller;
  if (stream) stream->AddRef();
  record->stream = stream;
  if (sink) sink->AddRef();
  record->audioSink = sink;

  if (state.shutDown) {
    // Nothing reaps after exit's reaping: the teardown is waited for here,
    // within the exit's bound.
    record->thread = KivThread(&VideoPlayerDeleter::DestroyController, record);
    if (!record->thread.Joinable()) DestroyController(record);
    if (WaitAtExit([record] { return record->done.load(); })) {
      ReleaseRecord(record);
    } else {
      LogLeftAtExit(1);
    }
    return;
  }
  if (!state.deleter) {
    state.deleter = &DeleterStorage::Get();
  }
  VideoPlayerDeleter& deleter = *state.deleter;
  if (!deleter.m_players.TryPushBack(record)) {
    DestroyController(record);
    ReleaseRecord(record);
    return;
  }
  record->thread = KivThread(&VideoPlayerDeleter::DestroyController, record);
  if (!record->thread.Joinable()) DestroyController(record);  // reaped on the next frame
  if (!state.registered) state.registered = VeOS->RegisterEventListener(&deleter, 0);
}

// The teardown thread's whole work; `done` is its last access to the record.
void VideoPlayerDeleter::DestroyController(void* argument) {
  auto* record = static_cast<PlayerData*>(argument);
  KivDelete(std::exchange(record->controller, nullptr));
  record->done = true;
}

// Script thread, once the teardown thread has finished: the sink first, then
// the stream, as the controller used them.
void VideoPlayerDeleter::ReleaseRecord(PlayerData* record) {
  record->thread.Join();
  if (record->audioSink) record->audioSink->Release();
  if (record->stream) record->stream->Release();
  KivDelete(std::exchange(record->controller, nullptr));  // none is left after the teardown
  KivDelete(record);
}

void VideoPlayerDeleter::OnVellEvent(int, void*) { Reap(); }

void VideoPlayerDeleter::Reap() {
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
    state.deleter->ReapAtExit();
    if (state.registered) VeOS->UnregisterEventListener(state.deleter, 0);
    state.registered = false;
  }
  state.shutDown = true;
}

size_t VideoPlayerDeleter::PendingCount() {
  DeleterState& state = Deleter();
  return state.deleter ? state.deleter->m_players.size() : 0;
}
