// WebM demuxer: the module's own thin C-style layer over the WebM project's
// incremental parser (libwebm's webm_parser), which the container parser
// (videoplayer/webm/) reads files through. Every name carries the prefix
// wdm_ ("WebM demuxer"); calls return 0 on success and -1 on error, unless
// stated otherwise.
//
// Threads: a context is used by one thread at a time (in the player, the
// container parser's reader thread does everything from wdm_init to
// wdm_destroy). Packets may be handed to other threads once read: a packet
// is independent of its context, and its accessors only read it.
//
// Ownership:
// - The context owns everything it returns from the track getters (codec
//   data pointers stay valid until wdm_destroy).
// - wdm_read_packet hands out a packet the caller owns and frees with
//   wdm_free_packet; the pointers its accessors return point into the
//   packet's own buffers and stay valid until that call. A packet may be
//   freed before or after its context is destroyed.
// - The I/O record and its userdata are the caller's; they must outlive the
//   context.
//
// Every byte the layer itself holds comes from the host's tracked allocator
// (tags "WebMDemux/..."); the library's internal parser state is the only
// untracked memory. An allocation failure is reported as -1, except by
// wdm_read_packet (WDM_NO_MEMORY).
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

// Stream callbacks. read: 1 when all `length` bytes were read, 0 at the end
// of the stream (also for a short count), -1 on error. seek: 0 on success,
// -1 on error; whence 0 from the start, 1 from the current position, 2 from
// the end. The layer only seeks from the start (whence 0) to positions below
// 2^31, because the player's stream takes a signed 32-bit offset; files of
// 2 GB or more can still be read front to back, but not seeked in.
struct wdm_io {
  int (*read)(void* buffer, size_t length, void* userdata);
  int (*seek)(int64_t offset, int whence, void* userdata);
  int64_t (*tell)(void* userdata);
  void* userdata;
};

struct wdm_context;
struct wdm_packet;

// TrackType 17: subtitles (WebVTT or plain text).
enum { WDM_TRACK_VIDEO = 1, WDM_TRACK_AUDIO = 2, WDM_TRACK_SUBTITLE = 17, WDM_TRACK_UNKNOWN = INT_MAX };

enum {
  WDM_CODEC_VP8 = 0,
  WDM_CODEC_VORBIS = 1,
  WDM_CODEC_VP9 = 2,
  WDM_CODEC_OPUS = 3,
  WDM_CODEC_AV1 = 4,
  // Subtitles. WebM's D_WEBVTT/* blocks carry "identifier\nsettings\ntext";
  // Matroska's S_TEXT/WEBVTT carries the text, with "settings\nidentifier\n..."
  // in BlockAdditional 1; S_TEXT/UTF8 is plain text. Each cue lasts its
  // BlockDuration.
  WDM_CODEC_WEBVTT_WEBM = 5,
  WDM_CODEC_WEBVTT = 6,
  WDM_CODEC_TEXT_UTF8 = 7,
  WDM_CODEC_UNKNOWN = INT_MAX
};

enum {
  WDM_PACKET_HAS_KEYFRAME_FALSE = 0,
  WDM_PACKET_HAS_KEYFRAME_TRUE = 1,
  WDM_PACKET_HAS_KEYFRAME_UNKNOWN = 2
};

// Sizes in pixels; display size defaults to the pixel size when absent.
struct wdm_video_params {
  unsigned int stereo_mode;
  unsigned int width;
  unsigned int height;
  unsigned int display_width;
  unsigned int display_height;
  unsigned int crop_bottom;
  unsigned int crop_top;
  unsigned int crop_left;
  unsigned int crop_right;
  unsigned int alpha_mode;  // non-zero: blocks carry an alpha plane as BlockAdditional ID 1
  // The Colour element, in ITU-T H.273 code points; a value beyond 255 reads
  // as absent. Absent: matrix, transfer and primaries 2 (unspecified), range
  // 0 (unspecified), the counts 0.
  unsigned int matrix;            // MatrixCoefficients
  unsigned int range;             // Range: 1 broadcast, 2 full, 3 by the matrix
  unsigned int transfer;          // TransferCharacteristics
  unsigned int primaries;         // Primaries
  unsigned int bits_per_channel;  // BitsPerChannel
  unsigned int max_cll;           // MaxCLL, cd/m2
  unsigned int max_fall;          // MaxFALL, cd/m2
  unsigned int mastering_max;     // MasteringMetadata LuminanceMax, cd/m2 rounded
};

struct wdm_audio_params {
  double rate;            // SamplingFrequency, 8000 when absent
  unsigned int channels;  // 1 when absent
  unsigned int depth;     // BitDepth, 0 when absent
  uint64_t codec_delay;   // ns
  uint64_t seek_preroll;  // ns
};

// Flags of wdm_init.
enum { WDM_ACCEPT_MATROSKA = 1 };  // DocType "matroska" opens as well as "webm"

// Reads the EBML header (DocType "webm", or "matroska" too with
// WDM_ACCEPT_MATROSKA in `flags`), the Segment, SeekHead,
// Info and Tracks, and any Cues in front of the first Cluster, and stops at
// the first Cluster. `max_offset` is the file size when known, -1 otherwise;
// when known, nothing that claims to reach past it is read or allocated.
// On success *context receives a new context; on failure it is set to null
// and nothing is left allocated.
int wdm_init(wdm_context** context, wdm_io io, int64_t max_offset, unsigned int flags = 0);
// Frees the context; null is ignored. Packets already read stay valid.
void wdm_destroy(wdm_context* context);

// Duration × TimecodeScale in ns; -1 when the file has no usable Duration
// (absent, NaN, negative, or too large for 64 bits).
int wdm_duration(wdm_context* context, uint64_t* duration);
int wdm_tstamp_scale(wdm_context* context, uint64_t* scale);
int wdm_track_count(wdm_context* context, unsigned int* tracks);

// Tracks are addressed by 0-based index in file order. Returns a
// WDM_TRACK_* value, or -1 for a bad index or a track without TrackType.
int wdm_track_type(wdm_context* context, unsigned int track);
// The index of the n-th track (counting from 0) of `type`, a WDM_TRACK_*
// value, in file order; -1 when the file has fewer.
int wdm_find_track(wdm_context* context, int type, unsigned int n, unsigned int* track);
// Returns a WDM_CODEC_* value, or -1 for a bad index or no CodecID.
int wdm_track_codec_id(wdm_context* context, unsigned int track);
// The CodecID text as the file writes it (at most 31 bytes), for messages;
// "" for a bad index or no CodecID. Valid while the context lives.
const char* wdm_track_codec_name(wdm_context* context, unsigned int track);
// The track's Language ("eng" when absent, as the format's default) and
// Name ("" when absent), cut at 15 and 63 bytes on a whole UTF-8 character;
// "" for a bad index. Valid while the context lives.
const char* wdm_track_language(wdm_context* context, unsigned int track);
const char* wdm_track_name(wdm_context* context, unsigned int track);
// Vorbis: 3 (the Xiph-laced headers of CodecPrivate; -1 if the lacing is
// malformed or CodecPrivate is absent). Other codecs: 1 with CodecPrivate,
// 0 without.
int wdm_track_codec_data_count(wdm_context* context, unsigned int track, unsigned int* count);
// The item's bytes inside the context's copy of CodecPrivate.
int wdm_track_codec_data(wdm_context* context, unsigned int track, unsigned int item,
                         unsigned char** data, size_t* length);
// -1 when the track is not a video (audio) track.
int wdm_track_video_params(wdm_context* context, unsigned int track, wdm_video_params* params);
int wdm_track_audio_params(wdm_context* context, unsigned int track, wdm_audio_params* params);
// DefaultDuration in ns; -1 when absent.
int wdm_track_default_duration(wdm_context* context, unsigned int track, uint64_t* duration);

// Positions the reader at the cluster of the cue point at or before `tstamp`
// (ns) for `track`; a track without cue points of its own uses those of any
// track, and a target before every cue point uses the first one. Cues not
// read yet are found through the SeekHead, or else by reading on through the
// rest of the file; each search runs once, so retrying a failed seek does
// not search again (Cues that wdm_read_packet meets later still count). -1 when there
// are no cues or the named cluster is not there; the reading position is
// then unchanged. After success, wdm_read_packet continues from that
// cluster, also after the end or an error.
int wdm_track_seek(wdm_context* context, unsigned int track, uint64_t tstamp);

// The time (ns) of the track's own cue point at or before `tstamp`, the one
// wdm_track_seek would place the track by: where its last key frame at or
// before `tstamp` is, as far as the cues tell. -1 when the cues are not read
// (wdm_track_seek reads them), the track has no cue point of its own there
// or `tstamp` precedes its cue points; *time is then unchanged.
int wdm_track_key_time(wdm_context* context, unsigned int track, uint64_t tstamp, uint64_t* time);

// 1 and a new packet in *packet, 0 at the end of the data, -1 on error,
// WDM_NO_MEMORY when an allocation was refused. After the end or an error it
// keeps returning the same until a seek. Memory is told apart from damage
// because it may come back: when the refusal came before the block's bytes
// were consumed (nearly always), nothing is lost and the next call carries on
// from there; otherwise the rest of the data is out of reach until a seek and
// every call returns WDM_NO_MEMORY, so a caller that retries a bounded number
// of times covers both.
enum { WDM_NO_MEMORY = -2 };
int wdm_read_packet(wdm_context* context, wdm_packet** packet);
// After wdm_read_packet gave 0: 1 when the data ended short of the file,
// inside the Segment or a Cluster whose size reaches further (a cut file),
// 0 when it ended where the file does (or nothing tells).
int wdm_data_truncated(wdm_context* context);
// After wdm_read_packet gave -1 (damaged data): goes on from the next
// Cluster after the damage, found by its ID, so that wdm_read_packet reads
// again from there. 0 when one was found; -1 when the data ends first (the
// reader then stays at the end). Each call searches past the Cluster the
// previous one found, so damage inside it costs one search more, never a
// loop. The blocks of the first Cluster after the damage may refer to
// pictures before it: a caller decodes video again from a key frame.
int wdm_resync(wdm_context* context);
void wdm_free_packet(wdm_packet* packet);  // null is ignored

int wdm_packet_track(wdm_packet* packet, unsigned int* track);
// The block's TrackNumber as the file writes it (tools list tracks by it).
int wdm_packet_track_number(wdm_packet* packet, uint64_t* number);
// (Cluster Timecode + Block timecode) × TimecodeScale, in ns.
int wdm_packet_tstamp(wdm_packet* packet, uint64_t* tstamp);
// BlockDuration × TimecodeScale in ns; -1 when the block has none.
int wdm_packet_duration(wdm_packet* packet, uint64_t* duration);
// A BlockGroup's DiscardPadding in ns (not scaled by the TimecodeScale;
// positive: audio at the end of the block that is padding); -1 when the
// block has none.
int wdm_packet_discard_padding(wdm_packet* packet, int64_t* padding);
// Number of laced frames (1 without lacing).
int wdm_packet_count(wdm_packet* packet, unsigned int* count);
int wdm_packet_data(wdm_packet* packet, unsigned int item, unsigned char** data, size_t* length);
// BlockAdditional with BlockAddID `id` (1 is the alpha plane); -1 if none.
int wdm_packet_additional_data(wdm_packet* packet, unsigned int id, unsigned char** data,
                               size_t* length);
// WDM_PACKET_HAS_KEYFRAME_*: a SimpleBlock's key flag; for a BlockGroup,
// true when it has no ReferenceBlock.
int wdm_packet_has_keyframe(wdm_packet* packet);
