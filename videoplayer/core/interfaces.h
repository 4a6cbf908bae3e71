// The interfaces behind which every playback component sits. Components are
// made by the factories in factories.h and destroyed through these
// interfaces (KivDelete); nothing is thrown across them. A component that
// fails records a code that GetError returns and keeps answering safely.
//
// Unless an operation says otherwise, it is called on the script thread.
#pragma once

#include <cstdint>

#include "runtime/kiv_host.h"
#include "videoplayer/core/frame_queue.h"
#include "videoplayer/core/metadata.h"

class SubtitleStore;

// IKivStream, the input stream the parser reads on its reader thread, is the
// engine's (vell/stream.h, through runtime/kiv_host.h).

// One demultiplexed block, owned by whoever holds it (a queue, then the
// decoder that popped it). Used by one thread at a time.
class IEncodedFrame {
 public:
  virtual ~IEncodedFrame() = default;
  // Frames laced in the block; 0 for a flush marker.
  virtual uint32_t GetDataCount() const = 0;
  virtual MediaTime GetTimestamp() const = 0;
  // A marker carries no data: the consumer's input was flushed by a seek and
  // it discards everything it holds.
  virtual bool IsFlushMarker() const = 0;
  // The bytes of laced frame `index`; valid while the frame lives.
  virtual bool GetData(uint32_t index, const uint8_t** data, uint32_t* size) const = 0;
  // The block-additional payload (the alpha plane), false when absent.
  virtual bool GetAdditionalData(const uint8_t** data, uint32_t* size) const = 0;
  // Decode it (later frames may refer to it) but do not present its output.
  virtual bool IsBeforeSeekTarget() const = 0;
  // For audio codecs that trim their output (Opus). The block's
  // DiscardPadding in nanoseconds: how much of its decoded audio at the end
  // is padding, not to be played; 0 when the block gives none.
  virtual int64_t GetDiscardPadding() const { return 0; }
  // The part of GetTimestamp a loop replay added (0 on the first pass and
  // outside loop mode): GetTimestamp() - GetLoopOffset() is the block's time
  // in the file, and where it changes a new pass begins.
  virtual MediaTime GetLoopOffset() const { return 0; }
  // The first block of its track read past damaged data: the audio before
  // it is missing, so its time does not follow from the samples played so
  // far (an audio decoder plays the gap as silence, which keeps the sink's
  // clock, a count of samples, with the pictures).
  virtual bool FollowsGap() const { return false; }
};

using EncodedFrameQueue = FrameQueue<IEncodedFrame>;
using PictureQueue = FrameQueue<VideoFrame>;
using PcmQueue = FrameQueue<PcmFrame>;

class IVideoContainerParser {
 public:
  // Stops and joins the reader thread and frees everything the parser holds.
  virtual ~IVideoContainerParser() = default;
  // Never blocks; true once both metadata records are filled.
  virtual bool IsMetadataReady() = 0;
  // Block until the headers are parsed; the record then never changes.
  virtual const VideoMetadata& GetVideoMetadata() = 0;
  virtual const AudioMetadata& GetAudioMetadata() = 0;
  // Stops both encoded queues, waking the threads that wait on them.
  virtual void CloseQueues() = 0;
  virtual MediaTime GetDuration() = 0;  // 0 when the file gives none
  // Timestamp of the newest frame queued; any thread.
  virtual MediaTime GetDownloadedMediaTime() = 0;
  // The reader continues from `time`; both encoded queues are flushed at once.
  virtual void Seek(MediaTime time) = 0;
  // As Seek, positioned for `time` (at its key frame) but with only the
  // frames before `from` (<= time) marked as before the target: for a caller
  // that wants the pictures shortly before the time too. A parser that
  // cannot tell the two apart seeks to `from`.
  virtual void SeekShowingFrom(MediaTime time, MediaTime from) {
    (void)time;
    Seek(from);
  }
  // Null when not asked for or the file has no usable track. Owned by the
  // parser, valid for its life.
  virtual EncodedFrameQueue* GetAudioQueue() = 0;
  virtual EncodedFrameQueue* GetVideoQueue() = 0;
  // ParserError; once non-zero it stays so. Any thread.
  virtual int32_t GetError() = 0;
  // Where the error meets the playback: the time of the newest block read
  // before damaged data (which may hold some of it), or where truncated
  // data ends; 0 for an error before the first block. Fixed before GetError shows the error.
  // Any thread.
  virtual MediaTime GetErrorTime() { return 0; }
  // The video track's picture spacing: its DefaultDuration, else the
  // spacing of its first two blocks once the reader has read them; 0 while
  // unknown. Any thread.
  virtual MediaTime GetFrameDuration() { return 0; }
  // A looped playback's pass length, from the data, once known; 0 before,
  // and for a playback that is not looped.
  virtual MediaTime GetLoopPassLength() { return 0; }
  // The file's subtitle tracks and the cues read so far; null for a parser
  // that reads none. Owned by the parser, valid for its life; its tracks are
  // complete once IsMetadataReady is true.
  virtual const SubtitleStore* GetSubtitles() const { return nullptr; }
  // The file's audio tracks, in file order (the audio track index counts
  // them); complete once IsMetadataReady is true. Zero for a parser that
  // lists none.
  virtual size_t GetAudioTrackCount() const { return 0; }
  virtual const AudioTrackInfo* GetAudioTrackInfo(size_t index) const {
    (void)index;
    return nullptr;
  }
};

// Late pictures a video decoder dropped on its own threads, since it was
// made (across seeks): before the copy on the decode thread, and before the
// conversion on the convert thread. Beside them, the pictures decoded only
// for the ones after them, before a seek's target: what the seeks cost in
// decoding, counted from their key frames.
struct VideoDropCounts {
  uint64_t byDecoder = 0;
  uint64_t byConverter = 0;
  uint64_t beforeSeekTarget = 0;
};

class IVideoDecoder {
 public:
  virtual ~IVideoDecoder() = default;
  // Converted pictures in presentation order, owned by the decoder. Stopped
  // once the input has ended and every picture was delivered.
  virtual PictureQueue* GetFrameQueue() = 0;
  // Pictures before `time` are late and may be dropped undecoded-for-display;
  // 0 makes nothing late.
  virtual void SetSkipThreshold(MediaTime time) = 0;
  virtual int32_t GetError() = 0;
  // Any thread. A decoder that never drops answers zeros.
  virtual VideoDropCounts GetDropCounts() const { return {}; }
  // Any thread: whether pictures converted from now on are dithered from
  // 10/12 bits (else rounded) and written with premultiplied alpha (else
  // straight). A decoder without a converter ignores it.
  virtual void SetConvertOptions(bool dither, bool premultiplied) {
    (void)dither;
    (void)premultiplied;
  }
  // Any thread: whether anyone will read the pixels of the pictures from
  // now on (true until told otherwise). Without a reader a decoder may queue
  // pictures whose `pixels` is null: each is still timed, shown and counted,
  // but neither converted nor given memory for its pixels.
  virtual void SetPicturesWanted(bool wanted) { (void)wanted; }
  // Any thread: the colour of the last picture converted, every field
  // settled (range 1 or 2, the depth of its samples); false before the
  // first, and from a decoder that does not tell.
  virtual bool GetPictureColour(VideoColour* colour) const {
    (void)colour;
    return false;
  }
};

class IAudioDecoder {
 public:
  virtual ~IAudioDecoder() = default;
  // Decoded audio in order, owned by the decoder; stopped at the end.
  virtual PcmQueue* GetFrameQueue() = 0;
  virtual int32_t GetError() = 0;
  // Any thread: the timestamp of the sound `played` ns into the audio since
  // the last start marker, from the frames the decoder delivered (each
  // frame's own timestamp, so a loop pass shows as the file's time of its
  // pass); false when the decoder no longer (or not yet) knows that frame.
  virtual bool GetSoundTimeAt(MediaTime played, MediaTime* time) {
    (void)played;
    (void)time;
    return false;
  }
};

// The output side of a sink. Pauses nest: output runs only while every Pause
// has been matched.
//
// Threads. Every call, construction and destruction included, comes on one
// thread, the script thread, which drives the sink; the sink's own playback
// thread is its business. No call waits for anything but the sink's own
// thread to finish its current step (Stop joins a thread it has woken).
//
// A sink outlives its players and serves them one at a time: a controller
// drives it from construction until it lets it go (the controller's
// ReleaseSink), and the next one may take it from there. Between two
// players the sink is stopped (nothing of the old queue is played any
// more, and what the output holds of it is thrown away) and holds no pause
// of the player that left: each player takes back, when it lets go, every
// Pause it gave. Pauses that the sink's owner gave it itself stay. The
// clock reads where the last player left it until the next player's start
// marker rebases it.
class IAudioSink {
 public:
  virtual ~IAudioSink() = default;
  // Begin playing `queue` on the sink's own thread in `metadata`'s format;
  // both references are kept until Stop. Calling again replaces the source.
  virtual void Start(const AudioMetadata& metadata, PcmQueue& queue) = 0;
  // Ends the source given to Start: the thread is stopped and joined, the
  // output's unplayed sound of it is thrown away, and neither reference is
  // used afterwards. The pause depth is left as it is.
  virtual void Stop() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  // Media time of the audio heard now, on the PcmFrame timeline.
  virtual MediaTime GetMediaTime() = 0;
  // True once everything up to the end of a stopped queue was played.
  virtual bool IsFinished() = 0;
  // Script thread: how much of the audio since the last start marker the
  // device has played, as its own counter reads, with nothing added between
  // its periods (at a rate other than 1, the audio the played output was
  // stretched from); false while the sink cannot tell (nothing handed over
  // yet, a rebase pending, no device).
  virtual bool GetPlayedTime(MediaTime* played) {
    (void)played;
    return false;
  }
  // Media seconds per second of sound, 0.25 to 4 (the caller checks); the
  // sound keeps its pitch and GetMediaTime stays media time. Any time, from
  // the script thread. A sink that cannot change speed keeps playing at 1.
  virtual void SetRate(double rate) { (void)rate; }
};
