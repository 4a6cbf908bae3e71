// One picture of a file at a time, decoded without a player, for thumbnails
// and menus: `_videoplayer.frame_at`.
//
// PictureAt runs on the calling thread and blocks until the picture is
// decoded; it starts the parser's reader and the decoder's threads for the
// call and joins them before it returns. The caller lets go of the
// interpreter around it: the stream may be a script file object, which the
// reader reads with the interpreter held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vell/stream.h"
#include "videoplayer/core/media_time.h"

// A BGRA8 picture in tracked memory ("frame_at/picture"), rows of width * 4
// bytes without gaps. Owned: FreePicture.
struct StillPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  MediaTime timestamp = 0;
  uint8_t* pixels = nullptr;
};
void FreePicture(StillPicture* picture);

// The picture showing at `time`: the last one whose timestamp is at or
// before it (the first picture for a time before it, the last one past the
// end). The file is positioned by its cues at the key frame before the
// target, and only the pictures of the last kShowingWindow before it are
// converted. False with `why` (static text) when it cannot be had.
bool PictureAt(IKivStream& stream, MediaTime time, StillPicture* out, const char** why);

// Resamples `in` to width x height by averaging the source pixels each
// destination pixel covers (a box filter; the nearest pixel when enlarging).
// False when the memory cannot be had.
bool ScalePicture(const StillPicture& in, uint32_t width, uint32_t height, StillPicture* out);

// A thumbnail's side at most: larger sizes are a script's mistake.
constexpr uint32_t kLargestScaledSide = 16384;

// The script function; the interpreter is let go while the picture is decoded.
struct _object;
_object* FrameAtFunction(_object* self, _object* args);
