// Turning decoded 16-bit frames into the two-channel float samples an output
// takes: gain, mono doubled, more than two channels mixed down in the Vorbis
// channel order. Pure functions; any thread.
#pragma once

#include <cstdint>

#include "videoplayer/core/metadata.h"

// The engine sink's conversion buffer: 16,384 floats, 8,192 two-channel
// frames. Frames longer than this are converted in pieces of it.
constexpr uint32_t kConvertFloats = 16384;
constexpr int32_t kConvertFrames = int32_t(kConvertFloats / 2);

// Gain as it is applied: a NaN is silence, a huge value is held to a bound
// that keeps every sample finite (the mixer clips what is above 1).
float SanitizeGain(float volume);

// Writes samples [first, first + count) of `frame` (count <= kConvertFrames,
// frame.channels >= 1) to `out` as 2 * count interleaved floats, each
// s * gain * 2^-15. One channel is written to both sides. Three to eight
// channels in the Vorbis order are mixed down: front left and right to their
// sides, centre and surrounds to both at -3 dB (rear centre at -6 dB), LFE
// left out. More than eight (no defined order): the first two as left and
// right.
void MixToStereo(const PcmFrame& frame, int32_t first, int32_t count, float gain, float* out);

// Rewrites `count` interleaved samples of `channels` channels in place from
// the Vorbis channel order to the wave format's (front left, front right,
// centre, LFE, rear left and right, side left and right), the order a wave
// device reads more than two channels in. One, two, four and more than
// eight channels are left as they are: their orders agree, or are not
// defined.
void VorbisToWaveOrder(int16_t* samples, int32_t channels, int32_t count);
