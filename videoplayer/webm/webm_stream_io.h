// The demuxer's I/O record over an engine stream. The parser's reader thread
// (and tools that walk a file the same way) is the only caller of the
// callbacks, and the stream must outlive the demuxer context opened on it.
#pragma once

#include "demux/webm_demux.h"
#include "videoplayer/core/interfaces.h"

// read: 1 when every byte arrived, 0 for a short count (the end of the data:
// a stream still downloading blocks inside Read instead), -1 on failure.
// seek: the stream takes a signed 32-bit offset; anything outside that range
// fails rather than landing somewhere else. tell: sign-extended.
wdm_io MakeWebMStreamIo(IKivStream* stream);
