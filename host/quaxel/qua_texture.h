// The graphics module's BGRA8 texture, held in tracked memory so that tests
// see its pixels. Script thread only.
#pragma once

#include <cstdint>

#include "quaxel/texture.h"

class QuaTextureRes : public IQuaTextureRes {
 public:
  static const Ve::ClassDescriptor& Descriptor();

  QuaTextureRes() = default;
  ~QuaTextureRes();
  QuaTextureRes(const QuaTextureRes&) = delete;
  QuaTextureRes& operator=(const QuaTextureRes&) = delete;

  // The largest side accepted; keeps width * height * 4 well inside 32 bits.
  static constexpr uint32_t kMaxSide = 16384;

  // A new black, transparent, ready picture of the size; false (and the old
  // picture kept) when the pixels cannot be allocated.
  bool Resize(uint32_t width, uint32_t height);

  uint32_t GetWidth() override { return m_width; }
  uint32_t GetHeight() override { return m_height; }
  bool IsReady() override { return m_ready; }
  bool WriteRegion(int32_t x, int32_t y, uint32_t width, uint32_t height, const void* pixels,
                   uint32_t pitch) override;

  const uint8_t* Pixels() const { return m_pixels; }
  uint64_t PixelBytes() const { return uint64_t(m_width) * m_height * 4; }

  // Read and written by the engine's binding by position (see the records).
  uint32_t m_width = 0;
  uint32_t m_height = 0;
  bool m_ready = false;
  int64_t m_regionWrites = 0;  // region writes that changed pixels
  int32_t m_exports = 0;       // script buffers over m_pixels; no Resize while any

 private:
  uint8_t* m_pixels = nullptr;  // tracked, "QuaTextureRes::m_pixels"
};

// PNG (RGBA, 8 bits) of BGRA8 rows without gaps; false when the file
// cannot be written.
bool QuaWritePng(const char* path, const uint8_t* bgra, uint32_t width, uint32_t height);
