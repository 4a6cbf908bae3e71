// Each factory allocates its component in tracked memory and returns it
// through its interface, or null when allocation fails or the codec is not
// one the component handles. The caller owns the result (KivDelete).
// The metadata and queues given to a decoder belong to the parser and
// outlive the decoder.
#pragma once

#include <cstdint>

#include "videoplayer/core/interfaces.h"

// Bits of the track mask.
constexpr uint32_t kTrackMaskAudio = 1;
constexpr uint32_t kTrackMaskVideo = 2;

// `acceptMatroska`: files of EBML DocType "matroska" open too.
IVideoContainerParser* CreateVideoContainerParser(IKivStream& stream, uint32_t trackMask,
                                                  int32_t audioTrackIndex, bool looped,
                                                  bool acceptMatroska = false);
IVideoDecoder* CreateVideoDecoder(const VideoMetadata& metadata, EncodedFrameQueue& queue);
IAudioDecoder* CreateAudioDecoder(const AudioMetadata& metadata, EncodedFrameQueue& queue);
