// The picture pipeline every video codec shares. Two threads of its own:
//
//   encoded video queue (the parser's) --> DecodeThread --> m_yuvQueue (2-5)
//       --> ConvertThread --> m_pictureQueue (2-5) --> script thread
//
// DecodeThread ("VpxDecoder::DecodeThread" for VP8/VP9, "Av1Decoder::..."
// for AV1: every zone, tag and mutex carries the codec's decoder name)
// decodes every encoded frame with the codec's PictureCodec, decodes the
// alpha plane of blocks that carry one with its AlphaCodec (picture_codec.h),
// drops pictures that are already late against the skip threshold before
// handing them on, and hands on the rest in pooled YuvFrames: a picture
// without alpha that the codec decoded into the pool's frame buffers (VP9,
// AV1) is borrowed (no copy); other pictures (VP8, whose libvpx has no
// external buffers) and pictures with alpha are copied.
// The codec adapters live beside the pipeline (videoplayer/vpx/ for libvpx,
// videoplayer/av1/ for dav1d) and own a pipeline each through
// CodecVideoDecoder (codec_video_decoder.h).
// ConvertThread ("VpxDecoder::ConvertThread") turns them into pooled BGRA8
// VideoFrames, skipping a late one when a newer one is already waiting.
// Each queue's depth follows the size of its pictures (PictureQueueDepth,
// YuvQueueDepth), and each thread waits for room in its output before it
// makes the next frame, so that no finished frame waits in a blocked push:
// the frames in existence are what the queues hold plus the one each thread
// works on.
//
// Threads and what they touch:
//   - script thread: construction, destruction, GetFrameQueue (and the
//     picture queue's consumer side: Pop, Peek, Flush at a seek),
//     SetSkipThreshold, GetError;
//   - decode thread: m_input (consumer), m_yuvQueue (producer), the YUV pool,
//     both libvpx contexts (no other thread touches them);
//   - convert thread: m_yuvQueue (consumer), m_pictureQueue (producer), the
//     picture pool;
//   - any thread that releases a frame: ReturnFrame (m_poolMutex only).
// m_skipThreshold is written by the script thread and the decode thread and
// read by both workers, as a 64-bit atomic.
//
// Seeks: the parser flushes the encoded queue and sends a flush marker; the
// decode thread then flushes both of its queues and sends a YUV flush marker
// (a frame of width 0) after which the convert thread flushes the picture
// queue once more, removing what it converted from frames it already held.
// End of stream: the decode thread stops m_yuvQueue, the convert thread
// drains it and stops m_pictureQueue. Both then wait for their input to be
// reopened, so that a seek after the end is served by the same threads.
//
// Lock order: a queue's mutex may be held while m_poolMutex is taken (a
// flush releases frames under the queue's lock); m_poolMutex is never held
// while a queue is called.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/kiv_mutex.h"
#include "runtime/kiv_thread.h"
#include "videoplayer/core/decode_threads.h"
#include "videoplayer/core/frame_pool.h"
#include "videoplayer/core/interfaces.h"
#include "videoplayer/video/frame_buffers.h"
#include "videoplayer/video/picture_codec.h"
#include "videoplayer/video/yuv_frame.h"

// The names a pipeline announces and tags with, so that a trace, a leak
// report or a failed allocation says which codec's decoder it was. String
// literals: they are kept by pointer. VP_VIDEO_DECODER_NAMES builds them
// from the decoder's class name.
struct VideoDecoderNames {
  const char* decoder;          // mutex owner and memory tags' source ("VpxDecoder")
  const char* decodeThread;     // profiler zones
  const char* decode;
  const char* convertThread;
  const char* convert;
  const char* yuvFrame;         // memory tags
  const char* freeYuvFrames;
  const char* freeYuvHeaders;
  const char* freeVideoFrames;
  const char* frameBuffers;
  const char* frameBuffer;
  const char* frameBufferData;
};
#define VP_VIDEO_DECODER_NAMES(Class)                                                  \
  VideoDecoderNames {                                                                  \
    #Class, #Class "::DecodeThread", #Class "::Decode", #Class "::ConvertThread",      \
        #Class "::Convert", #Class "::YuvFrame", #Class "::m_freeYuvFrames",           \
        #Class "::m_freeYuvHeaders", #Class "::m_freeVideoFrames",                     \
        #Class "::m_frameBuffers", #Class "::FrameBuffer", #Class "::FrameBuffer/data" \
  }

// Sees every entry the convert thread finishes with: for tests, which need
// the decoded planes beside the converted picture and a way to know how far
// the thread has come without sleeping. Called on the convert thread; the
// references are valid during the call only.
class VideoConvertTapForTesting {
 public:
  // `picture` is the converted picture about to be queued, or null when the
  // entry gave none (a flush marker, after its flush; a late skip; no
  // picture frame to be had).
  virtual void OnConverted(const YuvFrame& yuv, const VideoFrame* picture) = 0;

 protected:
  ~VideoConvertTapForTesting() = default;
};

class VideoDecoder : public IVideoDecoder,
                   public FrameOwner<YuvFrame>,
                   public FrameOwner<VideoFrame> {
 public:
  // Script thread. `metadata` and `input` belong to the parser and outlive
  // the decoder; only metadata.codec is read. `picture` and `alpha` make the
  // pictures, used by the decode thread only; they must outlive the decoder.
  // For a codec `picture` accepts, starts the convert thread, then the decode
  // thread; for any other codec GetError returns 1 and no thread runs, and
  // when either thread cannot start it returns 2, the other is ended and the
  // picture queue is left stopped. `names` must be string literals. `tap`
  // (tests only) must outlive the decoder; the module itself never passes one.
  VideoDecoder(const VideoMetadata& metadata, EncodedFrameQueue& input, PictureCodec& picture,
               AlphaCodec& alpha, const VideoDecoderNames& names,
               VideoConvertTapForTesting* tap = nullptr);
  // Script thread (or the deferred destroyer's). Stops both queues, joins
  // both threads, frees the pools. The owner must stop or flush `input`
  // first (the parser's CloseQueues) when the decode thread may be waiting
  // on it: the decoder does not stop a queue it does not own.
  ~VideoDecoder() override;
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // Owned by the decoder, valid for its life.
  PictureQueue* GetFrameQueue() override { return &m_pictureQueue; }
  void SetSkipThreshold(MediaTime time) override { m_skipThreshold.store(time); }
  // 0; 1 (VideoDecoderErrorUnsupported) for a codec the PictureCodec refuses and
  // once a picture came out that this module cannot show (a depth other
  // than 8, 10 or 12 bits, larger than it converts, planes it cannot read); 2 (VideoDecoderErrorCannotStart)
  // when a thread could not start, in which case no thread runs; 3
  // (VideoDecoderErrorOutOfMemory) once frames could not be had
  // kLostFramesLimit times in a row, when the outputs stop until the next
  // seek. Once non-zero it stays so.
  int32_t GetError() override { return m_error.load(); }

  // Any thread: late pictures dropped so far (since construction, across
  // seeks) by the decode thread before the copy, and by the convert thread
  // before the conversion. Also summed into the engine statistics.
  using DropCounts = VideoDropCounts;
  // Tests and benchmarks: the threads the codec decodes with (1 until the
  // first block is decoded; decode thread writes).
  uint32_t DecodeThreads() const { return m_decodeThreads.load(); }
  // Tests and benchmarks: frame buffers made so far (VP9, AV1).
  size_t FrameBufferCount() { return m_frameBuffers.Count(); }
  DropCounts GetDropCounts() const override {
    return {m_droppedByDecoder.load(), m_droppedByConverter.load(), m_beforeSeekTarget.load()};
  }
  void SetConvertOptions(bool dither, bool premultiplied) override {
    m_convertOptions.store(PackOptions(ConvertOptions{dither, premultiplied}));
  }
  // Unwanted pictures are queued as headers alone, unconverted: a player
  // that writes no texture spends neither the conversion nor 4 bytes a
  // pixel on them.
  void SetPicturesWanted(bool wanted) override { m_picturesWanted.store(wanted); }
  bool GetPictureColour(VideoColour* colour) const override;

  // The depth each queue takes for pictures of a size (and what bounds its
  // pool): fewer frames of a large picture, at most 5. Unconverted pictures
  // (SetPicturesWanted) cost their header alone: their queue takes the most
  // and the YUV queue, whose frames hold the codec's buffers, the least.
  static uint32_t PictureQueueDepth(uint32_t width, uint32_t height, bool converted = true);
  static uint32_t YuvQueueDepth(const YuvShape& shape, uint32_t codecThreads, bool converted = true);

  // Any thread. A flush marker is freed; any other frame goes back to its
  // pool.
  void ReturnFrame(YuvFrame* frame) override;
  void ReturnFrame(VideoFrame* frame) override { m_freeVideoFrames.Return(frame); }

 private:
  // What the decode thread learns once and keeps across flushes: the first
  // laced frame decides whether the stream has alpha.
  struct AlphaState {
    bool decided = false;
    bool active = false;
  };

  void StopOutputs();
  void RaiseError(int32_t code) {
    int32_t none = VideoDecoderErrorNone;
    m_error.compare_exchange_strong(none, code);
  }

  // Decode thread (decode_thread.cpp).
  void DecodeThread();
  void OpenDecoder(const IEncodedFrame& first);
  bool OpenCodec(uint64_t pixelsPerSecond);
  void BeginCatchUp(const IEncodedFrame& block);
  bool EndCatchUp(const uint8_t* data, uint32_t size);
  void DecodeBlock(const IEncodedFrame& block, AlphaState& alpha);
  bool DecodeAlpha(const IEncodedFrame& block, AlphaState& alpha);
  bool IsLate(MediaTime timestamp, const uint8_t* data, uint32_t size) const;
  void DeliverPictures(MediaTime timestamp, bool withAlpha);
  void FlushOutputs();
  YuvFrame* AcquireYuvFrame(const YuvShape& shape);
  YuvFrame* BorrowYuvFrame(const vpx_image_t& image, const YuvShape& shape);
  YuvFrame* MakeFlushMarker();

  // Convert thread (convert_thread.cpp).
  void ConvertThread();
  bool ConvertOne(const YuvFrame& yuv);
  bool WaitForYuvReopened();
  VideoFrame* AcquireVideoFrame(uint32_t width, uint32_t height, bool withPixels);
  void Tap(const YuvFrame& yuv, const VideoFrame* picture);

  // The mutex and the pools come before the queues: members die in reverse,
  // so the queues return their frames into live pools, which then free them.
  const VideoDecoderNames m_names;
  KivMutex m_poolMutex{m_names.decoder, "m_poolMutex"};
  FramePool<YuvFrame> m_freeYuvFrames{m_poolMutex, m_names.freeYuvFrames};
  // Header-only YuvFrames for the pictures that borrow a libvpx buffer, and
  // the buffers themselves (VP9 only).
  FramePool<YuvFrame> m_freeYuvHeaders{m_poolMutex, m_names.freeYuvHeaders};
  VpxFrameBufferPool m_frameBuffers{m_poolMutex, m_names.frameBuffers, m_names.frameBuffer,
                                    m_names.frameBufferData, m_names.decoder};
  FramePool<VideoFrame> m_freeVideoFrames{m_poolMutex, m_names.freeVideoFrames};
  // Stands in for a flush marker that cannot be allocated; never freed or
  // pooled, and may sit in the YUV queue more than once (it carries nothing).
  YuvFrame m_spareMarker{};
  FrameQueue<YuvFrame> m_yuvQueue;     // decode thread pushes, convert thread pops
  EncodedFrameQueue* const m_input;    // the parser's; decode thread pops
  PictureQueue m_pictureQueue;         // convert thread pushes, script thread pops
  DecodeThreadLease m_threads;         // decode thread only: the codec's threads
  // The codecs the decode thread uses (their owner's). Set before the
  // threads start.
  PictureCodec* const m_picture;
  AlphaCodec* const m_alpha;
  const VideoMetadata* const m_metadata;
  std::atomic<MediaTime> m_skipThreshold{0};
  std::atomic<bool> m_stop{false};     // set by the destructor, read by both threads
  std::atomic<uint32_t> m_decodeThreads{1};       // decode thread writes, anyone reads
  std::atomic<uint64_t> m_droppedByDecoder{0};    // decode thread writes, anyone reads
  bool m_droppedLast = false;  // decode thread only: the last picture was dropped as late
  std::atomic<uint64_t> m_droppedByConverter{0};  // convert thread writes, anyone reads
  std::atomic<uint64_t> m_beforeSeekTarget{0};    // decode thread writes, anyone reads
  // The script's ConvertOptions, packed (any thread writes, the convert
  // thread reads at each picture), and the colour of the last picture
  // converted, packed (convert thread writes; 0 before the first).
  static uint32_t PackOptions(const ConvertOptions& options) {
    return (options.dither ? 1u : 0u) | (options.premultiply ? 2u : 0u);
  }
  std::atomic<uint32_t> m_convertOptions{PackOptions(ConvertOptions())};
  std::atomic<bool> m_picturesWanted{true};  // any thread writes, both threads read
  std::atomic<uint64_t> m_pictureColour{0};
  // Convert thread only: the conversion prepared for the last picture's
  // colour and options, rebuilt when either changes (colour.h).
  YuvConversion m_conversion;
  bool m_conversionReady = false;
  // Woken when the decode thread reopens m_yuvQueue (at a flush) and by the
  // destructor: what the convert thread waits on after the end of the stream.
  KivSemaphore m_yuvReopened;
  // Convert thread only: the picture queue's flush count as of this thread's
  // last flush; pictures are pushed only while it still holds.
  uint64_t m_pictureFlushes = 0;
  VideoConvertTapForTesting* const m_tap;  // set before the threads start
  KivThread m_decodeThread;
  KivThread m_convertThread;
  // Written by the constructor, then raised by either thread (the first
  // code stays).
  std::atomic<int32_t> m_error{VideoDecoderErrorNone};
  // Frames lost in a row for want of memory: decode thread, convert thread.
  uint32_t m_yuvLostInARow = 0;
  // The queues' depths for the last picture size: the decode thread's for
  // m_yuvQueue, the convert thread's for m_pictureQueue (each its producer).
  uint32_t m_yuvDepth;
  uint32_t m_pictureDepth;
  uint32_t m_undecodableInARow = 0;  // decode thread only
  // Decode thread only: the stream's pixel rate (its own threads), whether
  // the next block is the first after a flush, and whether the codec runs a
  // seek's catch-up threads.
  uint64_t m_pixelRate = 0;
  bool m_firstAfterFlush = false;
  bool m_catchingUp = false;
  uint32_t m_pictureLostInARow = 0;
};
