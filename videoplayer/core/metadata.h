// The records shared by every playback component: what the parser learns from
// the headers, the codec set-up bytes, the decoded frame records that cross
// component interfaces, and the errors a playback reports.
//
// Metadata records are written by the parser's reader thread before it
// announces them ready and are read-only afterwards; frame records belong to
// whoever holds them (a queue, a consumer) and go back to their pool.
#pragma once

#include <cstddef>
#include <cstdint>

#include "videoplayer/core/media_time.h"

enum VideoCodec : int32_t {
  VideoCodecUnknown = 0,  // no track, or a codec other than VP8/VP9/AV1
  VideoCodecVp8 = 1,
  VideoCodecVp9 = 2,
  VideoCodecAv1 = 3,
};

enum AudioCodec : int32_t {
  AudioCodecUnknown = 0,  // no track, or a codec other than Vorbis/Opus
  AudioCodecVorbis = 1,
  AudioCodecOpus = 2,
};

// A colour description in ITU-T H.273 code points, the ones WebM's Colour
// element and AV1's sequence header use and VP9's colour space maps onto:
// matrix 2, transfer 2, primaries 2 and range 0 say nothing ("unspecified").
// Range: 1 limited (broadcast), 2 full. Light levels in cd/m2, 0 when absent.
struct VideoColour {
  uint8_t matrix = 2;
  uint8_t range = 0;
  uint8_t transfer = 2;
  uint8_t primaries = 2;
  uint32_t bitDepth = 0;  // bits per sample; 0 when not given
  uint32_t maxCll = 0;
  uint32_t maxFall = 0;
  uint32_t masteringMax = 0;  // the mastering display's peak
};

struct VideoMetadata {
  VideoCodec codec = VideoCodecUnknown;
  uint32_t width = 0;   // the track's PixelWidth; pictures may differ
  uint32_t height = 0;  // the track's PixelHeight
  bool hasAlpha = false;
  // The track's DefaultDuration in ns (one picture's time at a constant
  // frame rate); 0 when the track gives none.
  MediaTime defaultDuration = 0;
  // The track's CodecID as written ("V_VP9"), for messages; "" without a track.
  char codecId[32] = {};
  // The track's Colour element; unspecified where it says nothing (the
  // decoder then asks the bitstream, see videoplayer/convert/colour.h).
  VideoColour colour = {};
};

// An owned byte buffer in tracked memory ("CodecInitializationData/data").
// A failed copy leaves the record empty: callers see a missing header, which
// the decoders already reject, rather than a half-filled one.
class CodecInitializationData {
 public:
  CodecInitializationData() = default;
  CodecInitializationData(const CodecInitializationData& other);
  CodecInitializationData& operator=(const CodecInitializationData& other);
  ~CodecInitializationData();

  // Replaces the contents with a copy of `size` bytes; false (and empty) when
  // the copy cannot be allocated.
  bool Assign(const uint8_t* bytes, uint32_t size);
  void Clear();

  uint8_t* data = nullptr;  // null when empty
  uint32_t size = 0;
};

struct AudioMetadata {
  AudioCodec codec = AudioCodecUnknown;
  uint32_t channels = 0;
  uint32_t bitDepth = 0;    // 0 when the track gives none
  uint32_t sampleRate = 0;  // Hz, truncated from the track's value (Opus: always 48000)
  // The track's CodecDelay and SeekPreRoll in ns, 0 when absent (Opus: the
  // decoder's delay, and how far before a seek target decoding must start
  // for the first sound to be clean).
  MediaTime codecDelay = 0;
  MediaTime seekPreRoll = 0;
  // For Vorbis: identification, comment and setup headers, in that order;
  // for Opus: the OpusHead in the first.
  CodecInitializationData codecData[3];
  // The track's CodecID as written ("A_VORBIS"), for messages; "" without a track.
  char codecId[32] = {};
};

// What the file says of one of its audio tracks, for script to choose from.
struct AudioTrackInfo {
  AudioCodec codec = AudioCodecUnknown;
  uint32_t channels = 0;
  uint32_t sampleRate = 0;  // Hz, as for AudioMetadata
  char codecId[32] = {};    // as written ("A_OPUS")
  char language[16] = {};   // the track's Language ("eng" when absent)
  char name[64] = {};       // the track's Name, "" without one
};

// A converted picture: one tracked block ("VideoFrame"), header then pixels.
// A picture nobody reads (IVideoDecoder::SetPicturesWanted) is the header
// alone, its pixels null.
struct VideoFrame {
  uint32_t width;
  uint32_t height;
  MediaTime timestamp;
  uint8_t* pixels;  // width*height BGRA8 pixels directly behind the header, no row gap; or null

  static size_t BlockSize(uint32_t width, uint32_t height) {
    return sizeof(VideoFrame) + size_t(width) * height * 4;
  }
};

// Decoded audio: one tracked block ("PcmFrame"), header then interleaved
// 16-bit samples: sample j of channel c is data[j * channels + c].
// A frame of 0 samples and 0 channels is a start marker: the audio that
// follows starts at `timestamp`.
struct PcmFrame {
  MediaTime timestamp;
  int32_t samples;   // per channel
  int32_t channels;
  int16_t* data;

  bool IsStartMarker() const { return samples == 0 && channels == 0; }
  static size_t BlockSize(int32_t channels, int32_t samples) {
    return sizeof(PcmFrame) + 2 * size_t(channels) * size_t(samples);
  }
};

enum ParserError : int32_t {
  ParserErrorNone = 0,
  ParserErrorInvalidStream = 1,  // the headers could not be read
  ParserErrorCorruptStream = 2,  // reading a frame failed
  // Memory ran out where the reader cannot go on without it (a seek's flush
  // marker, the retained packets of loop mode, a block the demuxer could not
  // read after a few tries); told as "unexpected error".
  ParserErrorOutOfMemory = 3,
  // The data ends before the file does (before its Duration, or inside a
  // Segment or Cluster whose size reaches further): what is there plays, and
  // the end is told, not taken for the file's own. The player tells it with
  // the two times ("the file ends at 1.47 s of its 3.01 s (truncated)").
  ParserErrorTruncated = 4,
};

// Frames in a row a decoder may lose for want of memory before it reports
// an error and stops its output: a passing shortage costs a few, and a
// lasting one must not leave the player waiting for a queue nothing fills.
constexpr uint32_t kLostFramesLimit = 30;

// The longest gap in the audio (data lost to damage) that an audio decoder
// fills with silence. A longer one is no loss of data but a jump in the
// file's times, which the parser deals with; silence would only hold the
// sound back. A looped file's pass counts the same silence.
constexpr MediaTime kLongestFilledGap = 30 * kNanosecondsPerSecond;

enum AudioDecoderError : int32_t {
  AudioDecoderErrorNone = 0,
  AudioDecoderErrorUnsupported = 1,
  // Memory for decoded frames stayed short: the decoder stopped its output
  // (until the next seek) rather than leave it empty for ever; told as
  // "unexpected error".
  AudioDecoderErrorOutOfMemory = 2,
  // kLostFramesLimit packets in a row would not decode: the stream is not
  // audio this decoder can play, and nothing waits for it any more; told as
  // "unexpected error".
  AudioDecoderErrorUndecodable = 3,
};

enum VideoDecoderError : int32_t {
  VideoDecoderErrorNone = 0,
  VideoDecoderErrorUnsupported = 1,  // also: pictures this module cannot show
  // A decoder thread could not start; told as "unexpected error".
  VideoDecoderErrorCannotStart = 2,
  // As AudioDecoderErrorOutOfMemory, for pictures.
  VideoDecoderErrorOutOfMemory = 3,
  // As AudioDecoderErrorUndecodable, for pictures.
  VideoDecoderErrorUndecodable = 4,
};

const char* ParserErrorText(int32_t code);
const char* AudioDecoderErrorText(int32_t code);
const char* VideoDecoderErrorText(int32_t code);

// The error state of one playback as gathered from its components.
struct PlaybackErrors {
  int32_t parserError = 0;
  int32_t audioDecoderError = 0;
  int32_t videoDecoderError = 0;
  const char* message = nullptr;  // static text for failures outside the components

  bool HasError() const {
    return parserError != 0 || audioDecoderError != 0 || videoDecoderError != 0 || message;
  }
  // The first error found: message, then parser, audio, video; "" when none.
  const char* GetMessage() const;
};
