// The pool of buffers libvpx decodes VP9 pictures into (its external frame
// buffers), so that a picture reaches the convert thread without a copy.
//
// A buffer is in use while libvpx holds it (from its get call to its release
// call: the picture being decoded and the reference pictures) or while a
// YuvFrame borrows its planes (from the decode thread's hand-over until the
// YuvFrame is returned, on whichever thread releases it). libvpx may release
// a buffer a borrowed picture still points into; the buffer then waits for
// the borrower before libvpx is given it again. A free buffer is handed out
// again as it is, as libvpx's own pool does: every byte libvpx reads of a
// picture it wrote first (borders included). A new buffer starts zeroed.
//
// Bounded: libvpx holds at most its reference slots plus the pictures in
// flight, and the borrowers are bounded by the YUV queue and the convert
// thread, so the pool stops growing after the first pictures (or a change of
// picture size, which needs larger buffers).
//
// dav1d's picture allocator (videoplayer/av1/) takes its AV1 pictures from
// the same pool through Get and Release, under the same rules.
//
// Threads: Get and Release come from libvpx on the decode thread (and from
// the codec's destruction; dav1d's likewise); Borrow on the decode thread; GiveBack on any
// thread. All under the owner's pool mutex, which is never held while a
// queue is called.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vpx/vpx_frame_buffer.h>

#include "runtime/kiv_mutex.h"
#include "runtime/trackable_container.h"

struct VpxFrameBuffer {
  uint8_t* data;
  size_t size;
  bool heldByCodec;
  uint32_t borrowers;
};

class VpxFrameBufferPool {
 public:
  // `mutex` is the owner's pool mutex and must outlive the pool. The names
  // are the owner's memory tags (string literals): the list's, a buffer's
  // header's and its data's, and their source.
  VpxFrameBufferPool(KivMutex& mutex, const char* listTag, const char* bufferTag,
                     const char* dataTag, const char* source);
  // Frees every buffer. The codec must be destroyed and every borrower
  // returned first.
  ~VpxFrameBufferPool();
  VpxFrameBufferPool(const VpxFrameBufferPool&) = delete;
  VpxFrameBufferPool& operator=(const VpxFrameBufferPool&) = delete;

  // The callbacks for vpx_codec_set_frame_buffer_functions; `priv` is the
  // pool. Get fails (-1) when no buffer can be had, which fails the decode.
  static int Get(void* priv, size_t minSize, vpx_codec_frame_buffer_t* fb);
  static int Release(void* priv, vpx_codec_frame_buffer_t* fb);

  // The buffer behind an image's fb_priv: borrowed until GiveBack.
  void Borrow(VpxFrameBuffer* buffer);
  void GiveBack(VpxFrameBuffer* buffer);

  // For tests and benchmarks: buffers made so far.
  size_t Count();

 private:
  VpxFrameBuffer* Acquire(size_t minSize);

  KivMutex& m_mutex;
  const char* const m_bufferTag;
  const char* const m_dataTag;
  const char* const m_source;
  TrackableContainer<VpxFrameBuffer*> m_buffers GUARDED_BY(m_mutex);  // never shrinks
};
