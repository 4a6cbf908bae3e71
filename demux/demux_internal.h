// Internals of the WebM demuxer layer, shared by its source files only.
//
// The library is a push parser: WebmParser::Feed walks the document and
// calls back. The layer turns that into the pull interface of webm_demux.h
// by returning a private, non-parsing Status code from a callback, which
// makes Feed return; the next Feed calls the same callback again, which then
// lets parsing go on (see ConsumeResume). All of it runs on the one thread
// that owns the context.
#pragma once

#include <webm/callback.h>
#include <webm/reader.h>
#include <webm/status.h>
#include <webm/webm_parser.h>

#include <cstddef>
#include <cstdint>

#include "demux/webm_demux.h"
#include "runtime/trackable_container.h"

namespace wdm {

// Private Status codes. Positive codes are not parsing errors, so the
// library keeps its state and Feed may be called again.
enum StatusCode : int32_t {
  kPacketReady = 1,   // a packet is complete in m_ready
  kHeadersDone = 2,   // the first Cluster starts here
  kTripDone = 3,      // a side trip for the Cues has what it came for
  kSegmentEnded = 4,  // a second EBML header or Segment follows ours
  kIoError = 100,
  kInvalid = 101,
  kNoMemory = 102,      // refused before anything was consumed: Feed may go on
  kNoMemoryLost = 103,  // refused after bytes were consumed: the parse cannot go on
};

inline webm::Status MakeStatus(int32_t code) { return webm::Status(code); }
inline webm::Status Ok() { return webm::Status(webm::Status::kOkCompleted); }

// A tracked block of bytes; data is null when size is 0.
struct Buffer {
  uint8_t* data = nullptr;
  size_t size = 0;
};
void FreeBuffer(Buffer* buffer);

// The library's Reader over the caller's wdm_io. Reads exactly what the
// parser asks for straight into the parser's (or the packet's) memory.
class StreamReader final : public webm::Reader {
 public:
  // Returns false when the stream position cannot be told.
  bool Init(const wdm_io& io, int64_t maxOffset);

  webm::Status Read(size_t count, uint8_t* buffer, uint64_t* read) override;
  webm::Status Skip(uint64_t count, uint64_t* skipped) override;
  uint64_t Position() const override { return m_position; }

  // Absolute repositioning; false (and nothing moved) when the stream
  // refuses or the position is out of its 32-bit reach.
  bool SeekTo(uint64_t position);
  // Goes back to `position` lazily: the stream is seeked before the next
  // read. A position at the very end cannot be seeked to, and need not be.
  void ReturnTo(uint64_t position);
  // Reads 4 bytes at `position` and returns to where it was; false when they
  // cannot be read.
  bool Peek4(uint64_t position, uint8_t out[4]);
  // True when `size` bytes from `position` cannot all lie inside the file.
  bool PastEnd(uint64_t position, uint64_t size) const;
  bool EndKnown() const { return m_maxOffset >= 0; }

  // The next Skip of exactly `size` bytes reads them into `target` instead
  // (a tracked block with `tag`): how the layer keeps CodecPrivate and
  // BlockAdditional payloads out of the library's untracked buffers.
  void ArmCapture(Buffer* target, uint64_t size, const char* tag);
  void DisarmCapture() { m_capture = nullptr; }

 private:
  webm::Status SkipByReading(uint64_t count, uint64_t* skipped);
  bool Resync();

  wdm_io m_io{};
  int64_t m_maxOffset = -1;
  uint64_t m_position = 0;
  // False after a short or failed read: the stream's own position is then
  // unknown and must be set again before the next read.
  bool m_synced = true;
  Buffer* m_capture = nullptr;
  uint64_t m_captureSize = 0;
  const char* m_captureTag = nullptr;
};

// Reads `size` bytes through `reader` into a new tracked block. When the
// file end is known, a size reaching past it is refused before allocating;
// otherwise the block grows as the bytes arrive, so a lying size costs at
// most the first chunk.
webm::Status ReadNewBuffer(webm::Reader* reader, const StreamReader& bounds, uint64_t size,
                           const char* tag, Buffer* out);

struct Track {
  uint64_t number = 0;
  int type = -1;   // WDM_TRACK_* or -1 without TrackType
  int codec = -1;  // WDM_CODEC_* or -1 without CodecID
  // The CodecID as written, for messages; "" without one, cut at 31 bytes.
  char codecName[32] = {};
  char language[16] = {};
  char name[64] = {};
  Buffer codecPrivate;
  bool hasCodecPrivate = false;
  bool hasDefaultDuration = false;
  uint64_t defaultDuration = 0;
  bool paramsValid = true;  // false when a size does not fit the params fields
  wdm_video_params video{};
  wdm_audio_params audio{};
};

// Converts a parsed TrackEntry; takes ownership of `codecPrivate`.
Track MakeTrack(const webm::TrackEntry& entry, Buffer* codecPrivate, bool hasCodecPrivate);
// Splits a Xiph-laced CodecPrivate into its three Vorbis headers.
bool SplitVorbisHeaders(const Buffer& data, size_t offsets[3], size_t sizes[3]);

struct CueEntry {
  uint64_t time;      // in TimecodeScale units
  uint64_t track;     // TrackNumber
  uint64_t position;  // from the start of the Segment's data
};

struct Addition {
  uint64_t id = 1;
  bool present = false;  // a BlockAdditional was seen (it may be empty)
  Buffer data;
};

}  // namespace wdm

struct wdm_packet {
  unsigned int track = 0;
  uint64_t trackNumber = 0;  // the block's TrackNumber as written in the file
  uint64_t tstamp = 0;
  bool hasDuration = false;
  uint64_t duration = 0;
  bool hasDiscardPadding = false;
  int64_t discardPadding = 0;  // ns, as written (not scaled)
  int keyframe = WDM_PACKET_HAS_KEYFRAME_UNKNOWN;
  unsigned int frameCount = 0;
  unsigned int framesRead = 0;
  wdm::Buffer* frames = nullptr;  // &inlineFrame for an unlaced block
  wdm::Buffer inlineFrame;
  unsigned int additionCount = 0;
  wdm::Addition* additions = nullptr;
};

// The context is the library's callback: every parse event lands here.
struct wdm_context final : public webm::Callback {
  enum class Mode { kHeaders, kPackets, kCueTrip };
  // kOutOfMemory is kFailed for a refused allocation (told apart to the caller).
  enum class State { kReading, kEnded, kFailed, kOutOfMemory };

  wdm_context() = default;
  ~wdm_context() override;

  // Elements and headers (webm_demux.cpp).
  webm::Status OnElementBegin(const webm::ElementMetadata& metadata,
                              webm::Action* action) override;
  webm::Status OnEbml(const webm::ElementMetadata& metadata, const webm::Ebml& ebml) override;
  webm::Status OnSegmentBegin(const webm::ElementMetadata& metadata,
                              webm::Action* action) override;
  webm::Status OnSeek(const webm::ElementMetadata& metadata, const webm::Seek& seek) override;
  webm::Status OnInfo(const webm::ElementMetadata& metadata, const webm::Info& info) override;
  webm::Status OnTrackEntry(const webm::ElementMetadata& metadata,
                            const webm::TrackEntry& entry) override;
  webm::Status OnCuePoint(const webm::ElementMetadata& metadata,
                          const webm::CuePoint& cuePoint) override;

  // Clusters and blocks (cluster_reader.cpp).
  webm::Status OnClusterBegin(const webm::ElementMetadata& metadata,
                              const webm::Cluster& cluster, webm::Action* action) override;
  webm::Status OnSimpleBlockBegin(const webm::ElementMetadata& metadata,
                                  const webm::SimpleBlock& block, webm::Action* action) override;
  webm::Status OnSimpleBlockEnd(const webm::ElementMetadata& metadata,
                                const webm::SimpleBlock& block) override;
  webm::Status OnBlockGroupBegin(const webm::ElementMetadata& metadata,
                                 webm::Action* action) override;
  webm::Status OnBlockBegin(const webm::ElementMetadata& metadata, const webm::Block& block,
                            webm::Action* action) override;
  webm::Status OnBlockGroupEnd(const webm::ElementMetadata& metadata,
                               const webm::BlockGroup& group) override;
  webm::Status OnFrame(const webm::FrameMetadata& metadata, webm::Reader* reader,
                       uint64_t* bytesRemaining) override;

  webm::Status PacketElementBegin(const webm::ElementMetadata& metadata, webm::Action* action);
  webm::Status GroupElementBegin(const webm::ElementMetadata& metadata, webm::Action* action);
  webm::Status StartPacket(const webm::Block& block, int keyframe);
  void DiscardGroup();
  void DiscardPending();

  // Cues and seeking (cues.cpp).
  webm::Status TripElementBegin(const webm::ElementMetadata& metadata, webm::Action* action);
  bool LoadCues();
  bool RunCueTrip(uint64_t start, bool directed);
  const wdm::CueEntry* FindCue(uint64_t trackNumber, uint64_t tstamp) const;
  int SeekToCluster(uint64_t position);
  bool FindClusterId(uint64_t from, uint64_t* found);

  // Feed helpers (webm_demux.cpp).
  webm::Status FeedMain();
  bool ConsumeResume();
  const wdm::Track* TrackAt(unsigned int index) const;
  bool NoteElementEnd(const webm::ElementMetadata& metadata);

  wdm::StreamReader m_reader;
  webm::WebmParser m_parser;  // its internals come from operator new: library state
  Mode m_mode = Mode::kHeaders;
  State m_state = State::kReading;
  bool m_resume = false;  // the main parser is paused inside a callback

  // Headers.
  bool m_acceptMatroska = false;  // WDM_ACCEPT_MATROSKA, set before the headers are read
  bool m_ebmlSeen = false;
  bool m_segmentSeen = false;
  uint64_t m_segmentDataStart = 0;
  uint64_t m_segmentEnd = UINT64_MAX;  // UINT64_MAX: unknown size
  uint64_t m_timecodeScale = 1000000;
  bool m_hasDuration = false;
  double m_duration = 0;
  bool m_tracksSeen = false;
  uint64_t m_tracksEnd = 0;
  wdm::Buffer m_pendingCodecPrivate;  // CodecPrivate of the TrackEntry being read
  bool m_pendingHasCodecPrivate = false;
  TrackableContainer<wdm::Track> m_tracks{"WebMDemux::m_tracks"};

  // Cues.
  bool m_cuesSeekKnown = false;
  uint64_t m_cuesSeekPosition = 0;  // from the SeekHead, relative to the Segment data
  bool m_cuesSeen = false;          // a Cues element was found (maybe empty)
  bool m_cuesSearchedAll = false;   // reading on was tried: never again
  bool m_tripDirected = false;
  bool m_tripInCues = false;
  TrackableContainer<wdm::CueEntry> m_cues{"WebMDemux::m_cues"};

  // Clusters and blocks.
  bool m_clusterTimecodeKnown = false;
  uint64_t m_clusterTimecode = 0;
  uint64_t m_clusterEnd = 0;  // of the Cluster being read; UINT64_MAX: unknown size
  bool m_truncated = false;   // the data ended short of the Segment or Cluster
  uint64_t m_resyncFrom = 0;  // wdm_resync searches from here on
  wdm_packet* m_pending = nullptr;  // being filled by OnFrame
  wdm_packet* m_ready = nullptr;    // complete, waiting for wdm_read_packet
  bool m_inGroup = false;
  bool m_groupHasBlock = false;
  bool m_groupHasAdditions = false;
  TrackableContainer<wdm::Addition> m_groupAdditions{"WebMDemux::m_groupAdditions"};
};

// The layer's own files name these unqualified; nothing outside demux/
// includes this header.
using webm::Action;
using webm::Id;
using webm::Status;
using wdm::MakeStatus;
using wdm::Ok;
