/*
 * Formats each message on the caller's stack, then under one mutex echoes it to standard error and
 * adds it to the capture list. The two outputs have separate switches, so lines can be collected
 * while the echo is off.
 */
#include "vell/log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

std::mutex g_mutex;  // guards everything below and orders stderr lines
bool g_capturing = false;
bool g_echo = true;
std::vector<vell::LogLine> g_lines;

}  // namespace

namespace KIV {

void LogFuncChannel(const KivLogChannel_t& channel, int type, int /*flags*/, const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  // Text beyond 1023 characters is cut off; the last byte holds the terminator.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_echo) std::fprintf(stderr, "[%s/%s] %s\n", channel.module, channel.channel, buffer);
  if (g_capturing) g_lines.push_back({channel.module, channel.channel, type, buffer});
}

}  // namespace KIV

namespace vell {

void StartLogCapture() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.clear();
  g_capturing = true;
}

std::vector<LogLine> TakeLogLines() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<LogLine> lines;
  // The swap empties the shared list and leaves g_capturing as it was.
  lines.swap(g_lines);
  return lines;
}

void StopLogCapture() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_capturing = false;
  g_lines.clear();
}

void SetLogEcho(bool echo) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_echo = echo;
}

}  // namespace vell
