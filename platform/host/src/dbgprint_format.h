// Debug output as the driver's DbgPrint produces it: formatting with the
// Windows x64 kernel's rules (LONG is 32 bits, %wZ takes a UNICODE_STRING,
// %p prints 16 upper-case hex digits, ...), and the capture that turns the
// stream of prints into the lines a kernel debugger shows.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <deque>
#include <vector>

#include "vek/host/platform.h"

namespace vek::host {

// One DbgPrint transmits at most this many bytes of formatted text; the rest
// of a longer message is lost, as on the real kernel.
inline constexpr std::size_t kDbgPrintMaxBytes = 512;

// Formats `format` with the arguments in `args` (consumed; the caller owns
// va_start/va_end). Wide strings are converted to UTF-8. The result is at
// most kDbgPrintMaxBytes long and never ends inside a UTF-8 sequence.
std::string formatWindows(const char* format, va_list args);

// True when `format` holds a conversion that takes wide characters (%ws,
// %wZ, %S, %wc, %C, %ls, %lc): the kernel converts those through code that
// must page, so DbgPrint may use them only at PASSIVE_LEVEL.
bool usesUnicodeConversion(const char* format);

// Collects printed text into lines. A print without a line end is joined
// with what follows; every '\n' ends a line (a "\r\n" pair counts as one
// line end). A line carries the time of the print that started it.
// Completed lines not yet taken are kept as a debugger keeps them: the
// newest up to a line count and a byte size, the oldest dropped and counted.
class LogCapture {
 public:
  explicit LogCapture(std::size_t lineLimit = std::size_t(64) << 10, std::size_t byteLimit = std::size_t(8) << 20);
  void print(uint64_t t_ns, std::string_view text);

  // The lines completed since the last call; an unfinished line stays.
  // `dropped`, when given, receives how many older lines the limits
  // dropped since the last call.
  std::vector<LogLine> takeLines(uint64_t* dropped = nullptr);

 private:
  void keep(LogLine line);

  std::mutex mutex_;
  std::size_t lineLimit_;
  std::size_t byteLimit_;
  std::deque<LogLine> complete_;
  std::size_t bytes_ = 0;   // text held in complete_
  uint64_t dropped_ = 0;    // since the last takeLines
  std::string tail_;
  uint64_t tailStart_ = 0;
  bool tailOpen_ = false;  // tail_ holds the start of an unfinished line
};

}  // namespace vek::host
