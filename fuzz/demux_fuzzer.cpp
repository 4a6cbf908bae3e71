// Feeds arbitrary bytes through the WebM demuxer layer: open, every getter
// on every track, every packet through every accessor, two seeks. Each input
// runs with the file size known and unknown, then once more with one tracked
// allocation failing. Any leaked tracked byte aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "demux/webm_demux.h"
#include "tests/support/wdm_memory_source.h"
#include "vell/memory.h"

namespace {

volatile uint8_t g_sink;

void Touch(const unsigned char* data, size_t length) {
  uint8_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum ^= data[i];
  g_sink = sum;
}

void VisitTracks(wdm_context* context) {
  uint64_t value = 0;
  wdm_duration(context, &value);
  wdm_tstamp_scale(context, &value);
  unsigned count = 0;
  wdm_track_count(context, &count);
  for (unsigned t = 0; t <= count; ++t) {  // one past the end as well
    wdm_track_type(context, t);
    wdm_track_codec_id(context, t);
    wdm_video_params video;
    wdm_track_video_params(context, t, &video);
    wdm_audio_params audio;
    wdm_track_audio_params(context, t, &audio);
    wdm_track_default_duration(context, t, &value);
    unsigned items = 0;
    if (wdm_track_codec_data_count(context, t, &items) != 0) continue;
    for (unsigned i = 0; i <= items; ++i) {
      unsigned char* data = nullptr;
      size_t length = 0;
      if (wdm_track_codec_data(context, t, i, &data, &length) == 0) Touch(data, length);
    }
  }
}

void VisitPacket(wdm_packet* packet) {
  unsigned track = 0, count = 0;
  uint64_t value = 0;
  wdm_packet_track(packet, &track);
  wdm_packet_tstamp(packet, &value);
  wdm_packet_duration(packet, &value);
  wdm_packet_has_keyframe(packet);
  wdm_packet_count(packet, &count);
  for (unsigned i = 0; i <= count; ++i) {
    unsigned char* data = nullptr;
    size_t length = 0;
    if (wdm_packet_data(packet, i, &data, &length) == 0) Touch(data, length);
  }
  for (unsigned id = 0; id < 4; ++id) {
    unsigned char* data = nullptr;
    size_t length = 0;
    if (wdm_packet_additional_data(packet, id, &data, &length) == 0) Touch(data, length);
  }
}

void ReadSome(wdm_context* context, int limit) {
  for (int n = 0; n < limit; ++n) {
    wdm_packet* packet = nullptr;
    if (wdm_read_packet(context, &packet) != 1) return;
    VisitPacket(packet);
    wdm_free_packet(packet);
  }
}

void RunOnce(const uint8_t* data, size_t size, bool knownSize) {
  WdmMemorySource input(data, size);
  wdm_context* context = nullptr;
  if (wdm_init(&context, input.Io(), knownSize ? int64_t(size) : -1) != 0) {
    if (context || input.seekOutOfRange) abort();
    return;
  }
  VisitTracks(context);
  ReadSome(context, 5000);
  uint64_t target = size > 8 ? uint64_t(data[size - 1]) * 40000000u : 0;
  if (wdm_track_seek(context, 0, target) == 0) ReadSome(context, 50);
  if (wdm_track_seek(context, 1, 0) == 0) ReadSome(context, 5000);
  wdm_destroy(context);
  // The layer promised seeks the engine stream can express.
  if (input.seekOutOfRange) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t before = vell::GetTotalLiveBytes();
  RunOnce(data, size, true);
  RunOnce(data, size, false);
  vell::FailNthAllocation(1 + size % 23);
  RunOnce(data, size, true);
  vell::ClearAllocationFailures();
  if (vell::GetTotalLiveBytes() != before) abort();
  return 0;
}
