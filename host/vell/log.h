// The engine log. Lines go to standard error as "[module/channel] text" and,
// while a capture is running, into a list that tools and tests can read.
// Any thread may log.
#pragma once

#include <string>
#include <vector>

struct KivLogChannel_t {
  int id;
  const char* module;
  const char* channel;
  int flags;
  int reserved;
};

namespace KIV {
// `format` is printf-style; type 0 is an ordinary message.
void LogFuncChannel(const KivLogChannel_t& channel, int type, int flags, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
}  // namespace KIV

namespace vell {

struct LogLine {
  std::string module;
  std::string channel;
  int type = 0;
  std::string text;
};

void StartLogCapture();
// Returns the lines captured since the last call and keeps capturing.
std::vector<LogLine> TakeLogLines();
void StopLogCapture();
// Standard error output is on by default; tests with expected noise turn it off.
void SetLogEcho(bool echo);

}  // namespace vell
