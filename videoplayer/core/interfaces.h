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
  // Null when not asked for or the file has no usable track. Owned by the
  // parser, valid for its life.
  virtual EncodedFrameQueue* GetAudioQueue() = 0;
  virtual EncodedFrameQueue* GetVideoQueue() = 0;
  // ParserError; once non-zero it stays so. Any thread.
  virtual int32_t GetError() = 0;
};

// Late pictures a video decoder dropped on its own threads, since it was
// made (across seeks): before the copy on the decode thread, and before the
// conversion on the convert thread.
struct VideoDropCounts {
  uint64_t byDecoder = 0;
  uint64_t byConverter = 0;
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
};

class IAudioDecoder {
 public:
  virtual ~IAudioDecoder() = default;
  // Decoded audio in order, owned by the decoder; stopped at the end.
  virtual PcmQueue* GetFrameQueue() = 0;
  virtual int32_t GetError() = 0;
};

// The output side of a sink. Pauses nest: output runs only while every Pause
// has been matched.
class IAudioSink {
 public:
  virtual ~IAudioSink() = default;
  // Begin playing `queue` on the sink's own thread in `metadata`'s format;
  // both references are kept until Stop. Calling again replaces the source.
  virtual void Start(const AudioMetadata& metadata, PcmQueue& queue) = 0;
  virtual void Stop() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  // Media time of the audio heard now, on the PcmFrame timeline.
  virtual MediaTime GetMediaTime() = 0;
  // True once everything up to the end of a stopped queue was played.
  virtual bool IsFinished() = 0;
  // Media seconds per second of sound, 0.25 to 4 (the caller checks); the
  // sound keeps its pitch and GetMediaTime stays media time. Any time, from
  // the script thread. A sink that cannot change speed keeps playing at 1.
  virtual void SetRate(double rate) { (void)rate; }
};
