// parser_fuzzer: arbitrary bytes as a WebM file through TestMemoryStream and
// WebMParser, in both loop modes, with a seek in each: every frame the reader
// queues is popped and every getter of the parser and of the frames is
// called. Hangs show up as libFuzzer timeouts, leaks as a live tracked block
// after the parser is gone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "runtime/kiv_host.h"
#include "runtime/kiv_memory.h"
#include "videoplayer/core/factories.h"
#include "tests/support/memory_doubles.h"

namespace {

// Non-blocking pops give up after this many empty looks: a seek the file
// cannot serve, or a looped track with no blocks, never fills a queue.
constexpr int kIdleLooks = 2000;
constexpr size_t kLoopedFrames = 200;

volatile uint64_t g_sink;

void Touch(const IEncodedFrame& frame) {
  uint64_t sum = frame.GetTimestamp() + frame.IsFlushMarker() + frame.IsBeforeSeekTarget();
  uint32_t count = frame.GetDataCount();
  for (uint32_t i = 0; i <= count; ++i) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    if (frame.GetData(i, &data, &size) && size > 0) sum += data[0] + data[size - 1];
  }
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  if (frame.GetAdditionalData(&data, &size) && size > 0) sum += data[0] + data[size - 1];
  g_sink = g_sink + sum;
}

void TouchParser(IVideoContainerParser& parser) {
  g_sink = g_sink + parser.IsMetadataReady() + parser.GetDuration() + parser.GetError() +
           parser.GetDownloadedMediaTime();
}

// Blocking pops until the queue ends; only where the reader is sure to end it.
MediaTime DrainToEnd(EncodedFrameQueue* queue) {
  MediaTime last = 0;
  while (queue) {
    EncodedFrameQueue::Handle frame = queue->Pop();
    if (!frame) break;
    Touch(*frame.Get());
    last = frame->GetTimestamp();
  }
  return last;
}

// Pops while frames come, up to `limit`.
MediaTime DrainSome(EncodedFrameQueue* queue, size_t limit) {
  MediaTime last = 0;
  int idle = 0;
  for (size_t popped = 0; queue && popped < limit;) {
    if (queue->Count() == 0 && !queue->IsStopped()) {
      if (++idle > kIdleLooks) break;
      KivThreadSleep(0);
      continue;
    }
    EncodedFrameQueue::Handle frame = queue->Pop();
    if (!frame) break;
    Touch(*frame.Get());
    last = frame->GetTimestamp();
    ++popped;
    idle = 0;
  }
  return last;
}

void Run(const uint8_t* data, size_t size, bool loop) {
  uint64_t liveBlocks = vell::GetTotalLiveBlocks();
  TestMemoryStream stream(data, data + size);
  uint32_t mask = (size & 1) ? kTrackMaskAudio | kTrackMaskVideo : kTrackMaskVideo;
  IVideoContainerParser* parser = CreateVideoContainerParser(stream, mask, int32_t(size % 3) - 1, loop);
  if (!parser) abort();
  const VideoMetadata& video = parser->GetVideoMetadata();
  const AudioMetadata& audio = parser->GetAudioMetadata();
  g_sink = g_sink + video.codec + video.width + video.height + video.hasAlpha + audio.codec +
           audio.channels + audio.bitDepth + audio.sampleRate;
  for (const CodecInitializationData& item : audio.codecData) {
    if (item.size > 0) g_sink = g_sink + item.data[0] + item.data[item.size - 1];
  }
  TouchParser(*parser);
  if (parser->GetError() != ParserErrorInvalidStream) {
    EncodedFrameQueue* audioQueue = parser->GetAudioQueue();
    EncodedFrameQueue* videoQueue = parser->GetVideoQueue();
    // Audio first: while audio is queued, video has no bound of its own.
    MediaTime last;
    if (loop) {
      last = DrainSome(audioQueue, kLoopedFrames);
      last = DrainSome(videoQueue, kLoopedFrames) / 2 + last / 2;
    } else {
      last = DrainToEnd(audioQueue);
      last = DrainToEnd(videoQueue) / 2 + last / 2;
    }
    TouchParser(*parser);
    parser->Seek(last);
    DrainSome(audioQueue, kLoopedFrames);
    DrainSome(videoQueue, kLoopedFrames);
    TouchParser(*parser);
    // As the controller does at teardown: close, then drain what is left.
    parser->CloseQueues();
    DrainToEnd(audioQueue);
    DrainToEnd(videoQueue);
  }
  KivDelete(parser);
  if (vell::GetTotalLiveBlocks() != liveBlocks) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (size_t(1) << 22)) return 0;
  Run(data, size, false);
  Run(data, size, true);
  return 0;
}
