// The decode thread of VideoDecoder: encoded frames in, YuvFrames out.
#include "runtime/kiv_host.h"
#include "videoplayer/core/decode_threads.h"
#include "videoplayer/core/picture_statistics.h"
#include "videoplayer/core/queue_waits.h"
#include "videoplayer/video/video_decoder.h"

namespace {

// A late key frame is still shown when it is at most this late: after a seek
// or a stall it is the picture the ones behind it are built on, and showing
// it a few milliseconds late beats showing nothing until the next one.
constexpr MediaTime kKeyFrameGraceNs = 10000000;

// The fastest frame rate a file plausibly has: pictures too small to need a
// second core even at this rate open their codec without looking further.
constexpr uint64_t kFastestFrameRate = 120;
// How long the opening waits for the second block of a large picture.
constexpr uint32_t kSecondBlockWaitMs = 100;
// The threads a seek's catch-up decode (from the key frame up to the
// target, nothing shown meanwhile) takes from the budget for a VP9 picture
// of at least kCatchUpPixels: four cores' worth, as libvpx splits a 4K VP9
// picture into four tile columns at most (a far 4K seek measured 1.9x
// faster). dav1d is left on its own threads: at one frame in flight, which
// the decode thread's timestamps need, more threads made it slower (a 4K
// catch-up of 60 pictures: 0.92 s on one thread, 1.25 s on four).
constexpr uint32_t kCatchUpThreads = 4;
// Half a 4K picture: smaller ones catch up on their own threads (a 1080p
// seek decodes a second of pictures in well under a second on one).
constexpr uint64_t kCatchUpPixels = uint64_t{3840} * 2160 / 2;

}  // namespace

void VideoDecoder::DecodeThread() {
  tmTaskletZone zone(kKivTaskletZone, m_names.decodeThread);
  bool opened = false;
  AlphaState alpha;
  while (!m_stop.load()) {
    const uint64_t inputFlushes = m_input->Flushes();
    EncodedFrameQueue::Handle frame = m_input->Pop();
    if (!frame) {
      m_yuvQueue.Stop();
      if (!WaitUntilReopened(*m_input, m_stop, inputFlushes)) break;
      // Only a seek reopens the input: what follows belongs to a new
      // position, and the output queues must be open again to carry it.
      FlushOutputs();
      continue;
    }
    if (frame->IsFlushMarker()) {
      // libvpx keeps its state: the frames after a seek start at a key frame.
      FlushOutputs();
      continue;
    }
    if (!opened) {
      OpenDecoder(*frame.Get());
      opened = true;
    }
    // Room first: a picture that waited in a blocked push would keep a
    // libvpx buffer (or a YUV frame) more in existence.
    WaitForRoomBelow(m_yuvQueue, m_yuvDepth);
    DecodeBlock(*frame.Get(), alpha);
  }
  m_picture->Close();
  m_alpha->Close();
  m_threads.Release();
}

// Opened at the first block, once the spacing of the first two pictures
// gives the stream's pixel rate and so the threads it needs. Only a picture
// large enough to need more than one core at up to kFastestFrameRate waits
// for the second block (the reader is then usually a block ahead anyway);
// without it the stream gets one thread.
void VideoDecoder::OpenDecoder(const IEncodedFrame& first) {
  const uint64_t width = m_metadata->width, height = m_metadata->height;
  MediaTime next = 0;
  if (width * height * kFastestFrameRate > kOneCorePixelsPerSecond &&
      WaitForFrameWithin(*m_input, kSecondBlockWaitMs, m_stop)) {
    m_input->PeekTimestamp(0, &next);
  }
  const MediaTime spacing = next > first.GetTimestamp() ? next - first.GetTimestamp() : 0;
  m_pixelRate = PixelRate(m_metadata->width, m_metadata->height, spacing);
  OpenCodec(m_pixelRate);
}

// Releases the codec's threads, takes those for `pixelsPerSecond` and opens
// the codec with them, which drops its references: only at a key frame.
bool VideoDecoder::OpenCodec(uint64_t pixelsPerSecond) {
  const uint32_t threads = m_threads.Take(DecodeThreadBudget::ForProcess(), pixelsPerSecond);
  // A failed open fails every decode, as libvpx would; the error says why
  // no picture comes.
  m_decodeThreads.store(threads);
  if (m_picture->Open(m_metadata->codec, &m_frameBuffers, threads)) return true;
  RaiseError(VideoDecoderErrorCannotStart);
  return false;
}

// At the first block after a seek, which is the key frame the seek starts
// from: a large picture whose target lies after it decodes the catch-up on
// more threads, and goes back to its own at the first key frame it shows.
void VideoDecoder::BeginCatchUp(const IEncodedFrame& block) {
  const bool first = m_firstAfterFlush;
  m_firstAfterFlush = false;
  if (!first || m_catchingUp || !block.IsBeforeSeekTarget()) return;
  if (m_metadata->codec != VideoCodecVp9 || uint64_t{m_metadata->width} * m_metadata->height < kCatchUpPixels) {
    return;
  }
  if (m_threads.Threads() >= kCatchUpThreads || DecodeThreadBudget::ForProcess().Available() == 0) return;
  m_catchingUp = OpenCodec(kOneCorePixelsPerSecond * kCatchUpThreads);
}

// After a shown picture decoded: at a key frame the catch-up is over, and
// the codec, opened again with its own threads, decodes that frame anew.
bool VideoDecoder::EndCatchUp(const uint8_t* data, uint32_t size) {
  if (!m_catchingUp || !m_picture->IsKeyFrame(data, size)) return true;
  m_catchingUp = false;
  return OpenCodec(m_pixelRate) && m_picture->Decode(data, size);
}

void VideoDecoder::FlushOutputs() {
  m_droppedLast = false;
  m_yuvLostInARow = 0;
  m_pictureQueue.Flush();
  m_yuvQueue.Flush();
  m_yuvQueue.Push(MakeFlushMarker());
  m_skipThreshold.store(0);
  m_firstAfterFlush = true;
  m_yuvReopened.Signal();
}

void VideoDecoder::DecodeBlock(const IEncodedFrame& block, AlphaState& alpha) {
  const uint32_t count = block.GetDataCount();
  const MediaTime timestamp = block.GetTimestamp();
  for (uint32_t i = 0; i < count && !m_stop.load(); ++i) {
    // One zone per picture, so that a trace shows the decode beside the
    // conversion of the picture before it.
    tmTaskletZone zone(kKivTaskletZone, m_names.decode);
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    BeginCatchUp(block);
    if (!DecodeAlpha(block, alpha) || !block.GetData(i, &data, &size) || !m_picture->Decode(data, size) ||
        (!block.IsBeforeSeekTarget() && !EndCatchUp(data, size))) {
      // A stream that never decodes would leave its owner waiting for
      // pictures; it still plays on if it recovers.
      if (++m_undecodableInARow == kLostFramesLimit) RaiseError(VideoDecoderErrorUndecodable);
      continue;
    }
    m_undecodableInARow = 0;
    if (block.IsBeforeSeekTarget()) {
      // Decoded for the frames that refer to it, never shown.
      m_skipThreshold.store(0);
      m_beforeSeekTarget.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // Every other late picture is handed on all the same. A decoder that
    // cannot keep up must still decode every picture the next ones refer
    // to, so dropping all late pictures saves only their conversion and
    // leaves the screen frozen until the decoder catches up, which under a
    // lasting overload it never does; handing on half of them keeps half
    // on screen, evenly spread, for half the conversion.
    const bool late = IsLate(timestamp, data, size);
    if (late && !m_droppedLast) {
      m_droppedLast = true;
      m_droppedByDecoder.fetch_add(1, std::memory_order_relaxed);
      g_picturesDroppedByDecoderStatistic.Add(1);
      continue;
    }
    m_droppedLast = false;
    DeliverPictures(timestamp, alpha.active);
  }
}

// The first laced frame the thread sees decides once whether the stream has
// alpha. False when the frame's alpha does not decode: the frame is then not
// decoded at all.
bool VideoDecoder::DecodeAlpha(const IEncodedFrame& block, AlphaState& alpha) {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  if (!block.GetAdditionalData(&data, &size)) {
    alpha.decided = true;
    return true;
  }
  if (!alpha.decided) {
    m_alpha->Start(m_metadata->codec, &m_frameBuffers);
    alpha.decided = true;
    alpha.active = true;
  }
  return !alpha.active || m_alpha->Decode(data, size);
}

bool VideoDecoder::IsLate(MediaTime timestamp, const uint8_t* data, uint32_t size) const {
  const MediaTime threshold = m_skipThreshold.load();
  if (timestamp >= threshold) return false;
  return threshold - timestamp > kKeyFrameGraceNs || !m_picture->IsKeyFrame(data, size);
}

void VideoDecoder::DeliverPictures(MediaTime timestamp, bool withAlpha) {
  vpx_codec_iter_t iterator = nullptr;
  while (const vpx_image_t* image = m_picture->NextImage(&iterator)) {
    YuvShape shape;
    if (!YuvShapeOfImage(*image, &shape)) {
      // Dropping it silently would leave script with no picture and no word.
      RaiseError(VideoDecoderErrorUnsupported);
      continue;
    }
    shape.hasAlpha = withAlpha;
    if (const uint32_t depth = YuvQueueDepth(shape, m_decodeThreads.load(), m_picturesWanted.load());
        depth != m_yuvDepth) {
      m_yuvDepth = depth;
      m_yuvQueue.SetLimit(depth);
    }
    YuvFrame* frame = nullptr;
    if (!withAlpha && m_picture->DecodesIntoPool()) {
      frame = BorrowYuvFrame(*image, shape);
    } else {
      frame = AcquireYuvFrame(shape);
      if (frame) {
        const vpx_image_t* alphaImage = withAlpha ? m_alpha->TakeImage() : nullptr;
        CopyImageToYuvFrame(*image, alphaImage, frame);
      }
    }
    if (!frame) {
      if (++m_yuvLostInARow == kLostFramesLimit) {
        RaiseError(VideoDecoderErrorOutOfMemory);
        m_yuvQueue.Stop();  // the convert thread drains it and stops the pictures
      }
      continue;
    }
    m_yuvLostInARow = 0;
    frame->timestamp = timestamp;
    // The container's light levels first, as for the rest of the colour.
    LightLevels light;
    const ColourTags bitstream = m_picture->BitstreamColour(*image, &light);
    const VideoColour& declared = m_metadata->colour;
    if (declared.maxCll || declared.masteringMax) {
      light = LightLevels{declared.maxCll, declared.maxFall, declared.masteringMax};
    }
    const ColourTags container{declared.matrix, declared.range, declared.transfer, declared.primaries};
    frame->colour = ResolveColour(container, bitstream, light, uint8_t(shape.bitDepth),
                                  shape.monochrome);
    m_yuvQueue.Push(frame);
  }
}
