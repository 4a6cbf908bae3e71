#include "quaxel/qua_texture.h"

#include <algorithm>
#include <cstring>

#include "vell/memory.h"

QuaTextureRes::~QuaTextureRes() { KIVFreeWithTracking(m_pixels); }

bool QuaTextureRes::Resize(uint32_t width, uint32_t height) {
  if (width > kMaxSide || height > kMaxSide) return false;
  size_t bytes = size_t(width) * height * 4;
  auto* pixels = static_cast<uint8_t*>(
      KIVMallocWithTracking(bytes, "QuaTextureRes::m_pixels", "QuaTextureRes", __LINE__));
  if (!pixels) return false;
  std::memset(pixels, 0, bytes);
  KIVFreeWithTracking(m_pixels);
  m_pixels = pixels;
  m_width = width;
  m_height = height;
  m_ready = true;
  return true;
}

bool QuaTextureRes::WriteRegion(int32_t x, int32_t y, uint32_t width, uint32_t height,
                                const void* pixels, uint32_t pitch) {
  if (!m_ready || !m_pixels || !pixels) return false;
  // Clip the target rectangle to the texture; 64 bits so no sum overflows.
  int64_t left = std::max<int64_t>(x, 0);
  int64_t top = std::max<int64_t>(y, 0);
  int64_t right = std::min<int64_t>(int64_t(x) + width, m_width);
  int64_t bottom = std::min<int64_t>(int64_t(y) + height, m_height);
  if (left >= right || top >= bottom) return false;
  const auto* source = static_cast<const uint8_t*>(pixels);
  size_t rowBytes = size_t(right - left) * 4;
  if (rowBytes == size_t(m_width) * 4 && pitch == rowBytes) {
    // Whole rows without gaps on both sides (a picture the texture's size):
    // one copy for the whole picture instead of one per row.
    std::memcpy(m_pixels + size_t(top) * rowBytes, source + size_t(top - y) * pitch,
                size_t(bottom - top) * rowBytes);
    m_regionWrites++;
    return true;
  }
  for (int64_t row = top; row < bottom; ++row) {
    const uint8_t* from = source + size_t(row - y) * pitch + size_t(left - x) * 4;
    std::memcpy(m_pixels + (size_t(row) * m_width + size_t(left)) * 4, from, rowBytes);
  }
  m_regionWrites++;
  return true;
}
