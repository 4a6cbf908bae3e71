// The OpusHead identification header, which a WebM Opus track carries whole
// as its CodecPrivate: what the decoder needs to be set up (channels, streams
// and the channel mapping), the pre-skip and the output gain. A pure parser;
// any thread.
#pragma once

#include <cstdint>

// The channel order that families 0 and 1 define is the Vorbis order (front
// left, centre, front right, rear left, rear right, LFE, ...), the order the
// sinks mix and reorder from; family 1 defines it for up to 8 channels.
constexpr int kOpusMaxMappedChannels = 8;

struct OpusHead {
  int channels = 0;        // output channels: 1 or 2 (family 0), 1 to 8 (family 1)
  uint32_t preSkip = 0;    // 48 kHz samples to drop at the start of the stream
  uint32_t inputRate = 0;  // of the encoder's input; says nothing about the output
  int16_t outputGain = 0;  // Q7.8 dB, to be applied to every sample
  int mappingFamily = 0;   // 0 or 1
  int streams = 0;         // elementary Opus streams in each packet
  int coupledStreams = 0;  // of which stereo, the first ones
  // Output channel c is decoded from mapping[c]: 2s and 2s+1 are the two
  // channels of coupled stream s, then one per uncoupled stream; 255 is
  // silence. Family 0 has the implied identity.
  uint8_t mapping[kOpusMaxMappedChannels] = {};
};

enum class OpusHeadError {
  kNone,
  kTooShort,           // fewer bytes than the fields it declares
  kNotOpusHead,        // no "OpusHead" magic
  kUnsupportedVersion, // a major version other than 0
  kBadChannelCount,    // 0, or more than its family allows
  kUnsupportedFamily,  // not 0 or 1 (ambisonics, undefined orders)
  kBadStreamCounts,    // no stream, more coupled streams than streams, or over 255 channels
  kMappingOutOfRange,  // an entry that names no decoded channel
};

// Reads `size` bytes at `data` (null with size 0 is allowed). On kNone,
// `head` holds the header; otherwise it is unchanged.
OpusHeadError ParseOpusHead(const uint8_t* data, uint32_t size, OpusHead* head);
// A short text for logs and test messages.
const char* OpusHeadErrorText(OpusHeadError error);
