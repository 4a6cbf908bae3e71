// The convert thread of VideoDecoder: YuvFrames in, BGRA8 VideoFrames out.
#include "runtime/kiv_host.h"
#include "videoplayer/convert/convert.h"
#include "videoplayer/core/picture_statistics.h"
#include "videoplayer/core/queue_waits.h"
#include "videoplayer/video/video_decoder.h"

void VideoDecoder::ConvertThread() {
  tmTaskletZone zone(kKivTaskletZone, m_names.convertThread);
  m_pictureFlushes = m_pictureQueue.Flushes();
  while (!m_stop.load()) {
    // Room first, so that a finished picture never waits in a blocked push:
    // it would be one picture more in existence.
    WaitForRoomBelow(m_pictureQueue, m_pictureDepth);
    FrameQueue<YuvFrame>::Handle yuv = m_yuvQueue.Pop();
    if (!yuv) {
      m_pictureQueue.Stop();
      if (!WaitForYuvReopened()) break;
      continue;
    }
    if (yuv->IsFlushMarker()) {
      // Removes pictures converted from frames this thread already held
      // when the decode thread flushed both queues. Until this marker, a
      // flush by anyone else (the controller's seek, the decode thread's)
      // means that what this thread converts is from before the seek, so
      // those pictures are kept out of the queue (see ConvertOne).
      m_pictureFlushes = m_pictureQueue.Flush();
      m_pictureLostInARow = 0;
      Tap(*yuv.Get(), nullptr);
      continue;
    }
    // A late picture is skipped only when a newer one waits, so the player
    // is never left without a picture to show.
    if (yuv->timestamp < m_skipThreshold.load() && m_yuvQueue.Count() != 0) {
      m_droppedByConverter.fetch_add(1, std::memory_order_relaxed);
      g_picturesDroppedByConverterStatistic.Add(1);
      Tap(*yuv.Get(), nullptr);
      continue;
    }
    ConvertOne(*yuv.Get());
  }
}

// After the end of the stream the decode thread reopens the YUV queue when a
// seek reaches it, and signals m_yuvReopened after it has; the destructor
// signals it too. The semaphore keeps a signal given before the wait, and the
// condition is tested again after every wake. False when being destroyed.
bool VideoDecoder::WaitForYuvReopened() {
  while (!m_stop.load()) {
    if (m_yuvQueue.Count() > 0 || !m_yuvQueue.IsStopped()) return true;
    m_yuvReopened.Wait();
  }
  return false;
}

// Converts one picture and queues it; false when it is lost (no frame could
// be had). The YuvFrame goes back to its pool when the caller's handle goes.
bool VideoDecoder::ConvertOne(const YuvFrame& yuv) {
  tmTaskletZone zone(kKivTaskletZone, m_names.convert);
  const bool wanted = m_picturesWanted.load(std::memory_order_relaxed);
  if (const uint32_t depth = PictureQueueDepth(yuv.width, yuv.height, wanted); depth != m_pictureDepth) {
    m_pictureDepth = depth;
    m_pictureQueue.SetLimit(depth);
    WaitForRoomBelow(m_pictureQueue, depth);  // a smaller depth than the queue holds now
  }
  VideoFrame* picture = AcquireVideoFrame(yuv.width, yuv.height, wanted);
  if (!picture) {
    if (++m_pictureLostInARow == kLostFramesLimit) {
      RaiseError(VideoDecoderErrorOutOfMemory);
      m_pictureQueue.Stop();
    }
    Tap(yuv, nullptr);
    return false;
  }
  m_pictureLostInARow = 0;
  picture->width = yuv.width;
  picture->height = yuv.height;
  picture->timestamp = yuv.timestamp;

  const uint32_t packed = m_convertOptions.load(std::memory_order_relaxed);
  const ConvertOptions options{(packed & 1) != 0, (packed & 2) != 0};
  if (!m_conversionReady || m_conversion.setup != yuv.colour ||
      m_conversion.options.dither != options.dither ||
      m_conversion.options.premultiply != options.premultiply) {
    PrepareConversion(yuv.colour, options, &m_conversion);
    m_conversionReady = true;
    const ColourSetup& c = yuv.colour;
    m_pictureColour.store(uint64_t{1} << 63 | uint64_t{c.matrix} | uint64_t{c.fullRange} << 8 |
                          uint64_t{c.transfer} << 16 | uint64_t{c.primaries} << 24 |
                          uint64_t{c.bitDepth} << 32 | uint64_t{c.monochrome} << 40);
  }
  if (!wanted) {
    // Timed, shown and counted like any other, its colour told as converted.
    Tap(yuv, picture);
    return m_pictureQueue.PushUnlessFlushed(picture, m_pictureFlushes);
  }
  YuvPlanes planes = PlanesOf(yuv);
  planes.conversion = &m_conversion;
  BgraImage bgra;
  bgra.pixels = picture->pixels;
  bgra.stride = yuv.width * 4;
  if (!ConvertYuvToBgra(planes, bgra)) {
    ReturnFrame(picture);
    Tap(yuv, nullptr);
    return false;
  }
  Tap(yuv, picture);
  return m_pictureQueue.PushUnlessFlushed(picture, m_pictureFlushes);
}

bool VideoDecoder::GetPictureColour(VideoColour* colour) const {
  const uint64_t packed = m_pictureColour.load();
  if (packed == 0) return false;
  *colour = VideoColour();
  colour->matrix = uint8_t(packed);
  colour->range = ((packed >> 8) & 1) != 0 ? 2 : 1;
  colour->transfer = uint8_t(packed >> 16);
  colour->primaries = uint8_t(packed >> 24);
  colour->bitDepth = uint8_t(packed >> 32);
  return true;
}

void VideoDecoder::Tap(const YuvFrame& yuv, const VideoFrame* picture) {
  if (m_tap) m_tap->OnConverted(yuv, picture);
}
