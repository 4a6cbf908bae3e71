// The sinks' way of taking the next PCM frame. A blocking Pop on an open,
// empty queue can be ended only by its producer (a push) or its owner (a
// Stop), so a sink stopped on its own would wait forever. The sinks wait
// instead until the queue has a frame, is stopped or flushed, or is woken:
// a sink that sets its stop flag wakes its queue (FrameQueue::Wake).
#pragma once

#include <atomic>

#include "videoplayer/core/interfaces.h"
#include "videoplayer/core/queue_waits.h"

enum class NextFrame { Frame, Ended, Stopped };

// Playback thread of a sink. `*frame` holds the frame when the result is Frame.
inline NextFrame TakeNextFrame(PcmQueue& queue, const std::atomic<bool>& stop, PcmQueue::Handle* frame) {
  while (!stop.load()) {
    *frame = queue.TryPop();
    if (*frame) return NextFrame::Frame;
    if (queue.IsStopped()) {
      // Frames pushed before the stop are still to be played.
      *frame = queue.TryPop();
      return *frame ? NextFrame::Frame : NextFrame::Ended;
    }
    WaitWhileEmpty(queue);
  }
  return NextFrame::Stopped;
}
