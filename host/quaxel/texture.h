// The engine graphics module's texture interface: a BGRA8 texture that the
// engine owns and script assigns to whoever draws into it.
// Script thread only.
#pragma once

#include <cstdint>

#include "vell/object_model.h"

inline const Ve::IID IID_IQuaTextureRes{"IQuaTextureRes"};

struct IQuaTextureRes : IRoot {
  virtual uint32_t GetWidth() = 0;   // pixels
  virtual uint32_t GetHeight() = 0;  // pixels
  // False while the texture cannot take pixels yet.
  virtual bool IsReady() = 0;
  // Copies `height` rows of `width` BGRA8 pixels, each source row `pitch`
  // bytes apart, to the rectangle whose top-left corner is (x, y), clipped
  // to the texture; synchronously, before it returns. False when nothing
  // was written (not ready, empty or wholly outside).
  virtual bool WriteRegion(int32_t x, int32_t y, uint32_t width, uint32_t height,
                           const void* pixels, uint32_t pitch) = 0;

 protected:
  ~IQuaTextureRes() = default;
};
