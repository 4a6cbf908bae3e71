// The cue a subtitle block carries, by the track's codec (see WDM_CODEC_WEBVTT_WEBM
// and its neighbours in demux/webm_demux.h). Pure functions over the block's
// bytes; the parser's reader thread calls them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "videoplayer/core/subtitle_store.h"

struct SubtitleBlockParts {
  SubtitleText identifier{nullptr, 0};
  SubtitleText settings{nullptr, 0};
  SubtitleText text{nullptr, 0};
};

// Splits a block of a track of `codec` (a WDM_CODEC_* subtitle value) into
// the cue's parts, pointing into `data` and `additional` (BlockAdditional 1,
// null when absent). Null when the block is not a cue of that format (a
// WebM WebVTT block without its two header lines) or a part is not UTF-8;
// `why` then names the fault, for the log.
bool SplitSubtitleBlock(int codec, const uint8_t* data, size_t size, const uint8_t* additional,
                        size_t additionalSize, SubtitleBlockParts* parts, const char** why);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates
// or values past U+10FFFF) and hold no NUL.
bool IsCueText(const uint8_t* data, size_t size);
