#include "videoplayer/video/frame_buffers.h"

#include <cstring>
#include <new>

#include "runtime/kiv_memory.h"

VpxFrameBufferPool::VpxFrameBufferPool(KivMutex& mutex, const char* listTag,
                                       const char* bufferTag, const char* dataTag,
                                       const char* source)
    : m_mutex(mutex), m_bufferTag(bufferTag), m_dataTag(dataTag), m_source(source),
      m_buffers(listTag) {}

VpxFrameBufferPool::~VpxFrameBufferPool() {
  KivLock lock(m_mutex);
  for (VpxFrameBuffer* buffer : m_buffers) {
    KIVFreeWithTracking(buffer->data);
    KIVFreeWithTracking(buffer);
  }
  m_buffers.clear();
}

int VpxFrameBufferPool::Get(void* priv, size_t minSize, vpx_codec_frame_buffer_t* fb) {
  VpxFrameBuffer* buffer = static_cast<VpxFrameBufferPool*>(priv)->Acquire(minSize);
  if (!buffer) return -1;
  fb->data = buffer->data;
  fb->size = buffer->size;
  fb->priv = buffer;
  return 0;
}

int VpxFrameBufferPool::Release(void* priv, vpx_codec_frame_buffer_t* fb) {
  auto* pool = static_cast<VpxFrameBufferPool*>(priv);
  auto* buffer = static_cast<VpxFrameBuffer*>(fb->priv);
  if (!buffer) return 0;
  KivLock lock(pool->m_mutex);
  buffer->heldByCodec = false;
  return 0;
}

// The smallest free buffer that fits (libvpx asks the same size for every
// picture of a stream), else a new one.
VpxFrameBuffer* VpxFrameBufferPool::Acquire(size_t minSize) {
  {
    KivLock lock(m_mutex);
    VpxFrameBuffer* best = nullptr;
    for (VpxFrameBuffer* buffer : m_buffers) {
      if (buffer->heldByCodec || buffer->borrowers != 0 || buffer->size < minSize) continue;
      if (!best || buffer->size < best->size) best = buffer;
    }
    if (best) {
      best->heldByCodec = true;
      return best;
    }
    // Room in the list first, so that the push below cannot fail: only this
    // thread (libvpx's, through Get) adds to the list.
    if (!m_buffers.TryPushBack(nullptr)) return nullptr;
    m_buffers.pop_back();
  }
  // A new buffer is made and cleared outside the lock: clearing megabytes
  // takes a while, and the threads that give pictures back, the script
  // thread among them, take the same lock.
  void* header = KIVMallocWithTracking(sizeof(VpxFrameBuffer), m_bufferTag, m_source, __LINE__);
  void* data = header ? KIVMallocWithTracking(minSize, m_dataTag, m_source, __LINE__)
                      : nullptr;
  if (!data) {
    if (header) KIVFreeWithTracking(header);
    return nullptr;
  }
  std::memset(data, 0, minSize);
  auto* buffer = new (header) VpxFrameBuffer{static_cast<uint8_t*>(data), minSize, true, 0};
  KivLock lock(m_mutex);
  m_buffers.push_back(buffer);
  return buffer;
}

void VpxFrameBufferPool::Borrow(VpxFrameBuffer* buffer) {
  KivLock lock(m_mutex);
  buffer->borrowers++;
}

void VpxFrameBufferPool::GiveBack(VpxFrameBuffer* buffer) {
  KivLock lock(m_mutex);
  buffer->borrowers--;
}

size_t VpxFrameBufferPool::Count() {
  KivLock lock(m_mutex);
  return m_buffers.size();
}
