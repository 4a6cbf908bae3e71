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
  if (const uint32_t depth = PictureQueueDepth(yuv.width, yuv.height); depth != m_pictureDepth) {
    m_pictureDepth = depth;
    m_pictureQueue.SetLimit(depth);
    WaitForRoomBelow(m_pictureQueue, depth);  // a smaller depth than the queue holds now
  }
  VideoFrame* picture = AcquireVideoFrame(yuv.width, yuv.height);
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

  const YuvPlanes planes = PlanesOf(yuv);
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

void VideoDecoder::Tap(const YuvFrame& yuv, const VideoFrame* picture) {
  if (m_tap) m_tap->OnConverted(yuv, picture);
}
