/*
 * Keeps the queue's operations on encoded frames out of the header, where IEncodedFrame is only
 * declared.
 */
#include "videoplayer/core/frame_queue.h"

#include "videoplayer/core/interfaces.h"

void FrameRelease<IEncodedFrame>::Release(IEncodedFrame* frame, FrameOwner<IEncodedFrame>*) {
  KivDelete(frame);
}

MediaTime EncodedFrameTimestamp(const IEncodedFrame* frame) {
  return frame->GetTimestamp();
}

// Holds because the ownerless slot is an empty base.
static_assert(sizeof(FrameHandle<IEncodedFrame>) == sizeof(void*), "an encoded entry is one pointer");
static_assert(sizeof(FrameHandle<VideoFrame>) == 2 * sizeof(void*), "a pooled entry is two pointers");
