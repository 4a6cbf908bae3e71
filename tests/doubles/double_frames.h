// Frames the test doubles hand out, all in tracked memory so that a leak
// shows in the tag counts: encoded frames with a timestamp of their own, and
// decoded pictures and PCM frames of a fixed small size.
#pragma once

#include <cstdint>

#include "videoplayer/core/interfaces.h"

namespace doubles {

// One encoded block carrying one byte (or a flush marker) at `timestamp`.
// Tag "DoubleEncodedFrame"; null when the allocation fails. Released by the
// queue holding it (KivDelete).
IEncodedFrame* NewEncodedFrame(MediaTime timestamp, bool marker = false);

// A 2x2 picture (tag "VideoFrame") or 4 stereo samples (tag "PcmFrame") at
// `timestamp`, freed with KIVFreeWithTracking; null when allocation fails.
VideoFrame* NewPicture(MediaTime timestamp);
PcmFrame* NewPcmFrame(MediaTime timestamp);

inline void NewDecodedFrame(MediaTime timestamp, VideoFrame** frame) { *frame = NewPicture(timestamp); }
inline void NewDecodedFrame(MediaTime timestamp, PcmFrame** frame) { *frame = NewPcmFrame(timestamp); }

}  // namespace doubles
