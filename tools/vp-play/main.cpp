// vp-play: the example host. Plays a WebM file through a VideoController in
// real time, headless, as an engine would: one Update per engine frame on
// this (the script) thread. Prints the controller's log lines and state
// changes as they happen, a progress line, and a summary at the end.
//
//   vp-play [--frames DIR] [--sheet FILE.png] [--wav OUT.wav] [--loop]
//           [--seek SECONDS] [--trace FILE.json] FILE.webm
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "demux/webm_demux.h"
#include "png_writer.h"
#include "tools/file_stream.h"
#include "runtime/kiv_host.h"
#include "runtime/kiv_memory.h"
#include "videoplayer/controller/video_controller.h"
#include "videoplayer/webm/webm_stream_io.h"
#include "wav_sink.h"

namespace {

// An engine frame at 60 Hz.
constexpr uint32_t kTickMs = 16;
// The contact sheet shows this many pictures, evenly spread.
constexpr size_t kSheetPictures = 12;

struct Options {
  const char* file = nullptr;
  const char* framesDir = nullptr;
  const char* sheet = nullptr;
  const char* wav = nullptr;
  const char* trace = nullptr;
  bool loop = false;
  double seekSeconds = -1;
  double maxSeconds = 0;  // 0: until done
};

int Usage() {
  std::fprintf(stderr,
               "usage: vp-play [--frames DIR] [--sheet FILE.png] [--wav OUT.wav] [--loop]\n"
               "               [--seek SECONDS] [--max-seconds S] [--trace FILE.json] FILE.webm\n");
  return 2;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--frames") { if (!(o->framesDir = value())) return false; }
    else if (a == "--sheet") { if (!(o->sheet = value())) return false; }
    else if (a == "--wav") { if (!(o->wav = value())) return false; }
    else if (a == "--trace") { if (!(o->trace = value())) return false; }
    else if (a == "--loop") { o->loop = true; }
    else if (a == "--seek") { const char* v = value(); if (!v) return false; o->seekSeconds = std::atof(v); }
    else if (a == "--max-seconds") { const char* v = value(); if (!v) return false; o->maxSeconds = std::atof(v); }
    else if (!a.empty() && a[0] == '-') return false;
    else if (o->file) return false;
    else o->file = argv[i];
  }
  return o->file != nullptr;
}

double Seconds(MediaTime t) { return double(t) / 1e9; }

bool OnTerminal() {
  static const bool terminal = isatty(fileno(stderr));
  return terminal;
}

// Clears the progress line before a log or state line on a terminal.
void ClearLine() {
  if (OnTerminal()) std::fprintf(stderr, "\r%-70s\r", "");
}

// On a terminal the progress line is redrawn in place; into a file or a
// pipe it becomes one line a second.
void PrintProgress(MediaTime now, MediaTime duration, State state, uint64_t ticks) {
  if (!OnTerminal()) {
    if (ticks % (1000 / kTickMs) == 0) {
      std::fprintf(stderr, "%7.2f / %.2f s  %s\n", Seconds(now), Seconds(duration), StateName(state));
    }
    return;
  }
  if (ticks % 4 != 0) return;
  const int width = 30;
  int filled = duration ? int(width * std::min(1.0, double(now) / double(duration))) : 0;
  std::string bar(size_t(filled), '#');
  bar.resize(width, '.');
  std::fprintf(stderr, "\r[%s] %7.2f / %.2f s  %-19s", bar.c_str(), Seconds(now), Seconds(duration), StateName(state));
}

struct Summary {
  uint64_t shown = 0;
  uint32_t width = 0, height = 0;
  std::vector<std::vector<uint8_t>> sheet;
  std::vector<MediaTime> shownTimes;
};

void KeepPicture(const Options& o, const VideoFrame& f, Summary* s) {
  const size_t bytes = size_t(f.width) * f.height * 4;
  if (o.framesDir) {
    char path[4096];
    std::snprintf(path, sizeof path, "%s/frame_%06" PRIu64 ".png", o.framesDir, s->shown);
    if (!WritePng(path, f.pixels, f.width, f.height)) std::fprintf(stderr, "\ncannot write %s\n", path);
  }
  if (o.sheet && (s->sheet.empty() || (f.width == s->width && f.height == s->height))) {
    s->sheet.emplace_back(f.pixels, f.pixels + bytes);
  }
  s->width = f.width;
  s->height = f.height;
  s->shown++;
}

void WriteSheet(const Options& o, const Summary& s) {
  if (!o.sheet || s.sheet.empty()) return;
  std::vector<std::vector<uint8_t>> chosen;
  size_t n = std::min(kSheetPictures, s.sheet.size());
  for (size_t i = 0; i < n; ++i) chosen.push_back(s.sheet[i * s.sheet.size() / n]);
  uint32_t w, h;
  std::vector<uint8_t> sheet = MakeContactSheet(chosen, s.width, s.height, 4, &w, &h);
  if (!WritePng(o.sheet, sheet.data(), w, h)) std::fprintf(stderr, "cannot write %s\n", o.sheet);
}

// The number of video blocks in the file, read ahead with the demuxer, so
// the summary can tell how many pictures never reached the screen.
int64_t CountVideoBlocks(const char* path) {
  FileStream stream(path);
  wdm_context* ctx = nullptr;
  if (!stream.IsOpen() || wdm_init(&ctx, MakeWebMStreamIo(&stream), -1) != 0) return -1;
  unsigned video = ~0u;
  wdm_find_track(ctx, WDM_TRACK_VIDEO, 0, &video);
  int64_t blocks = 0;
  wdm_packet* packet;
  while (wdm_read_packet(ctx, &packet) == 1) {
    unsigned track;
    if (wdm_packet_track(packet, &track) == 0 && track == video) blocks++;
    wdm_free_packet(packet);
  }
  wdm_destroy(ctx);
  return blocks;
}

void PrintLog() {
  for (const vell::LogLine& line : vell::TakeLogLines()) {
    ClearLine();
    std::fprintf(stderr, "[%s/%s] %s\n", line.module.c_str(), line.channel.c_str(), line.text.c_str());
  }
}

struct ControllerDelete {
  void operator()(VideoController* controller) const { KivDelete(controller); }
};
using ControllerPtr = std::unique_ptr<VideoController, ControllerDelete>;

// What a playback ended with, read before the controller and the sink go.
struct Outcome {
  PlaybackErrors errors;
  MediaTime duration = 0;
  uint64_t samplesWritten = 0;
  uint32_t gaps = 0;
};

// False (and a message) when --wav names a file that cannot be written.
bool OpenSink(const Options& o, std::unique_ptr<WavSink>* sink) {
  if (!o.wav) return true;
  sink->reset(new WavSink(o.wav));
  if ((*sink)->IsOpen()) return true;
  std::fprintf(stderr, "cannot write %s\n", o.wav);
  return false;
}

void StartHostServices(const Options& o) {
  if (o.trace) vell::StartTrace();
  vell::SetLogEcho(false);  // printed in between the progress lines instead
  vell::StartLogCapture();
  vell::ResetStatistics();
}

// One Update per engine frame until the controller is done (or the time
// limit), keeping every new picture and printing what changed.
void Play(VideoController& controller, const Options& o, Summary* summary) {
  State lastState = UNINITIALIZED;
  MediaTime lastShown = ~MediaTime(0);
  bool seeked = false;
  for (uint64_t ticks = 0;; ++ticks) {
    controller.Update();
    State state = controller.GetState();
    PrintLog();
    if (state != lastState) {
      ClearLine();
      std::fprintf(stderr, "state: %s\n", StateName(state));
      lastState = state;
    }
    if (state == DONE) break;
    if (VideoFrame* f = controller.GetCurrentFrame(); f && f->timestamp != lastShown) {
      lastShown = f->timestamp;
      KeepPicture(o, *f, summary);
    }
    if (o.seekSeconds >= 0 && !seeked && state == PLAYING) {
      controller.Seek(MediaTime(o.seekSeconds * 1e9));
      seeked = true;
    }
    PrintProgress(controller.GetMediaTime(), controller.GetParser()->GetDuration(), state, ticks);
    if (o.maxSeconds > 0 && double(ticks * kTickMs) / 1000.0 > o.maxSeconds) break;
    KivThreadSleep(kTickMs);
  }
}

// The summary on stdout; the exit status.
int Report(const Options& o, const Summary& summary, const Outcome& outcome) {
  vell::StatisticValue initial = vell::GetStatistic("VideoPlayer/initialBuffering");
  vell::StatisticValue buffering = vell::GetStatistic("VideoPlayer/buffering");
  vell::StatisticValue teardown = vell::GetStatistic("VideoPlayer/destructorTime");
  if (OnTerminal()) std::fprintf(stderr, "\n");
  std::printf("file:              %s (%.2f s)\n", o.file, Seconds(outcome.duration));
  std::printf("pictures shown:    %" PRIu64 " (%ux%u)\n", summary.shown, summary.width, summary.height);
  int64_t blocks = CountVideoBlocks(o.file);
  if (blocks > 0 && !o.loop && o.seekSeconds < 0 && blocks >= int64_t(summary.shown)) {
    std::printf("pictures dropped:  %" PRId64 " (late, of %" PRId64 " in the file)\n",
                blocks - int64_t(summary.shown), blocks);
  }
  // The engine statistics say where the others went and how late the shown
  // ones were.
  auto statistic = [](const char* name) { return vell::GetStatistic(name).total; };
  std::printf("pictures by stage: %" PRId64 " shown (%" PRId64 " late), dropped %" PRId64
              " by the decoder, %" PRId64 " by the converter, %" PRId64 " by the controller\n",
              statistic("VideoPlayer/picturesShown"), statistic("VideoPlayer/picturesShownLate"),
              statistic("VideoPlayer/picturesDroppedByDecoder"),
              statistic("VideoPlayer/picturesDroppedByConverter"),
              statistic("VideoPlayer/picturesDroppedByController"));
  if (o.wav) {
    std::printf("audio:             %" PRIu64 " samples written to %s, %u gaps\n",
                outcome.samplesWritten, o.wav, outcome.gaps);
  }
  std::printf("initial buffering: %" PRId64 " ms\n", initial.total);
  std::printf("rebuffering:       %" PRIu64 " times, %" PRId64 " ms\n", buffering.adds, buffering.total);
  std::printf("teardown:          %.3f ms\n", double(teardown.total) / 1000.0);
  if (outcome.errors.HasError()) {
    std::printf("error:             %s\n", outcome.errors.GetMessage());
    std::fprintf(stderr, "%s\n", outcome.errors.GetMessage());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) return Usage();
  FileStream stream(o.file);
  if (!stream.IsOpen()) {
    std::fprintf(stderr, "cannot open %s\n", o.file);
    return 1;
  }
  // Declared before the controller, so that the controller, which drives
  // the sink, always goes first.
  std::unique_ptr<WavSink> sink;
  if (!OpenSink(o, &sink)) return 1;
  StartHostServices(o);
  Summary summary;
  Outcome outcome;
  {
    ControllerPtr controller(KivNew<VideoController>("VideoPlayer.m_video", "VideoPlayer", __LINE__,
                                                     sink.get(), stream, 0, o.loop));
    if (!controller || !controller->GetParser()) {
      std::fprintf(stderr, "out of memory\n");
      return 1;
    }
    Play(*controller, o, &summary);
    outcome.errors = controller->GetErrors();
    outcome.duration = controller->GetParser()->GetDuration();
  }
  if (sink) {
    outcome.samplesWritten = sink->SamplesWritten();
    outcome.gaps = sink->Gaps();
  }
  sink.reset();  // finishes the WAV file
  PrintLog();
  if (o.trace && !vell::StopTrace(o.trace)) std::fprintf(stderr, "cannot write %s\n", o.trace);
  WriteSheet(o, summary);
  return Report(o, summary, outcome);
}
