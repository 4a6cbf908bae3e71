// Construction, destruction and the two pools of VideoDecoder; the threads are
// in decode_thread.cpp and convert_thread.cpp.
#include "videoplayer/video/video_decoder.h"

#include <new>

#include "runtime/kiv_memory.h"

namespace {

// At most five pictures on each side of the convert thread: enough to ride
// out a slow decode or a late engine frame. Both queues start there and take
// the depth of their pictures' size once the first picture is known.
constexpr uint32_t kQueuedPictures = 5;

// What the queued frames of one size may hold. BGRA pictures are the larger
// (4 bytes a pixel against 1.5): 2 of them at 1080p and 4K, 4 at 720p; the
// YUV side keeps the decode thread ahead, 4 pictures at 1080p and 2 at 4K
// (3 with codec threads), so
// that a 1080p player ahead by 6 pictures (200 ms at 30 fps) holds about
// 30 MiB of decoded pictures where 12 pictures held 85 MiB, and a 4K player
// (4 pictures ahead) 110 MiB where it held 340 MiB. The controller needs 2
// pictures to tell when the front one has had its turn.
constexpr size_t kPictureQueueBytes = 16u << 20;
constexpr uint32_t kLeastQueuedPictures = 2;
constexpr size_t kYuvQueueBytes = 14u << 20;
constexpr uint32_t kLeastQueuedYuvFrames = 2;
// A codec with threads of its own finishes pictures in bursts and needs one
// more in flight: 8K30 on 4 threads dropped 85 of 180 pictures with 2, 2-11
// with 3.
constexpr uint32_t kLeastQueuedYuvFramesThreaded = 3;

}  // namespace

uint32_t VideoDecoder::PictureQueueDepth(uint32_t width, uint32_t height, bool converted) {
  if (!converted) return kQueuedPictures;
  return PooledQueueDepth(size_t{width} * height * 4, kPictureQueueBytes, kLeastQueuedPictures,
                          kQueuedPictures);
}

uint32_t VideoDecoder::YuvQueueDepth(const YuvShape& shape, uint32_t codecThreads, bool converted) {
  const uint32_t least = codecThreads > 1 ? kLeastQueuedYuvFramesThreaded : kLeastQueuedYuvFrames;
  if (!converted) return least;
  const size_t luma = size_t{shape.width} * shape.height;
  const size_t chroma = 2 * (luma >> (shape.chromaShiftX + shape.chromaShiftY));
  return PooledQueueDepth(luma + chroma, kYuvQueueBytes, least, kQueuedPictures);
}

VideoDecoder::VideoDecoder(const VideoMetadata& metadata, EncodedFrameQueue& input,
                           PictureCodec& picture, AlphaCodec& alpha, const VideoDecoderNames& names,
                           VideoConvertTapForTesting* tap)
    : m_names(names),
      m_yuvQueue(kQueuedPictures, this),
      m_input(&input),
      m_pictureQueue(kQueuedPictures, this),
      m_picture(&picture),
      m_alpha(&alpha),
      m_metadata(&metadata),
      m_tap(tap),
      m_yuvDepth(kQueuedPictures),
      m_pictureDepth(kQueuedPictures) {
  if (!picture.Accepts(metadata.codec)) {
    m_error = VideoDecoderErrorUnsupported;
    return;
  }
  m_convertThread = KivThread(&VideoDecoder::ConvertThread, this);
  if (m_convertThread.Joinable()) m_decodeThread = KivThread(&VideoDecoder::DecodeThread, this);
  if (!m_decodeThread.Joinable()) {
    // Without both threads no picture can come; say so, rather than leave
    // the controller waiting for a queue nothing fills.
    m_error.store(VideoDecoderErrorCannotStart);
    m_stop.store(true);
    StopOutputs();
    if (m_convertThread.Joinable()) m_convertThread.Join();
  }
}

VideoDecoder::~VideoDecoder() {
  // The flag first, so that a thread woken by the stops below leaves instead
  // of working through what is still queued.
  m_stop.store(true);
  StopOutputs();
  m_input->Wake();  // in case the decode thread waits for its ended input to reopen
  if (m_decodeThread.Joinable()) m_decodeThread.Join();
  // A flush marker taken just before the flag was set reopens both queues;
  // stop them again so that the convert thread cannot block on them.
  StopOutputs();
  if (m_convertThread.Joinable()) m_convertThread.Join();
  // The members go next: the picture queue, then the YUV queue (returning
  // their frames to the pools), then the pools, which free every frame.
}

// Wakes a thread blocked in a push or a pop on either queue, and the convert
// thread waiting after the end.
void VideoDecoder::StopOutputs() {
  m_pictureQueue.Stop();
  m_yuvQueue.Stop();
  m_yuvReopened.Signal();
}

void VideoDecoder::ReturnFrame(YuvFrame* frame) {
  if (frame == &m_spareMarker) return;
  if (frame->IsFlushMarker()) {
    KIVFreeWithTracking(frame);
    return;
  }
  if (VpxFrameBuffer* buffer = frame->borrowed) {
    frame->borrowed = nullptr;
    m_frameBuffers.GiveBack(buffer);
    m_freeYuvHeaders.Return(frame);
    return;
  }
  m_freeYuvFrames.Return(frame);
}

YuvFrame* VideoDecoder::BorrowYuvFrame(const vpx_image_t& image, const YuvShape& shape) {
  auto* buffer = static_cast<VpxFrameBuffer*>(image.fb_priv);
  if (!buffer) return nullptr;
  YuvFrame* frame = m_freeYuvHeaders.Acquire([](const YuvFrame*) { return true; },
                                             [this]() -> YuvFrame* {
    void* block = KIVMallocWithTracking(sizeof(YuvFrame), m_names.yuvFrame, m_names.decoder,
                                        __LINE__);
    return block ? new (block) YuvFrame{} : nullptr;
  });
  if (!frame) return nullptr;
  PointYuvFrameAtImage(image, shape, frame);
  frame->borrowed = buffer;
  m_frameBuffers.Borrow(buffer);
  return frame;
}

YuvFrame* VideoDecoder::AcquireYuvFrame(const YuvShape& shape) {
  auto matches = [&](const YuvFrame* frame) {
    const YuvShape held{frame->width, frame->height, frame->chromaShiftX, frame->chromaShiftY,
                        frame->a != nullptr};
    return held == shape;
  };
  auto allocate = [&]() -> YuvFrame* {
    const size_t bytes = YuvFrameBlockSize(shape);
    if (bytes == 0) return nullptr;
    void* block = KIVMallocWithTracking(bytes, m_names.yuvFrame, m_names.decoder, __LINE__);
    if (!block) return nullptr;
    auto* frame = new (block) YuvFrame{};
    LayOutYuvFrame(frame, shape);
    return frame;
  };
  return m_freeYuvFrames.Acquire(matches, allocate);
}

YuvFrame* VideoDecoder::MakeFlushMarker() {
  void* block =
      KIVMallocWithTracking(sizeof(YuvFrame), m_names.yuvFrame, m_names.decoder, __LINE__);
  if (!block) return &m_spareMarker;
  auto* marker = new (block) YuvFrame{};
  uint8_t* behind = static_cast<uint8_t*>(block) + sizeof(YuvFrame);
  marker->y = marker->u = marker->v = behind;
  return marker;
}

// A header-only frame (no pixels) fits any size; one with pixels only its
// own.
VideoFrame* VideoDecoder::AcquireVideoFrame(uint32_t width, uint32_t height, bool withPixels) {
  auto matches = [&](const VideoFrame* frame) {
    if (!withPixels) return frame->pixels == nullptr;
    return frame->pixels != nullptr && frame->width == width && frame->height == height;
  };
  auto allocate = [&]() -> VideoFrame* {
    void* block = KIVMallocWithTracking(
        withPixels ? VideoFrame::BlockSize(width, height) : sizeof(VideoFrame), "VideoFrame",
        "Metadata", __LINE__);
    if (!block) return nullptr;
    auto* frame = new (block) VideoFrame{};
    frame->pixels = withPixels ? static_cast<uint8_t*>(block) + sizeof(VideoFrame) : nullptr;
    return frame;
  };
  return m_freeVideoFrames.Acquire(matches, allocate);
}
