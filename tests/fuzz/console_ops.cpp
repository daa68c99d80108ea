// Console command lines from the fuzzer's bytes, one per line, on a fresh
// console and machine: every line is answered (a result or an error that
// says what is wrong), nothing throws, and long advances are cut short by
// the console's own interruption so one input stays quick.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tests/fuzz/machine_ops.h"
#include "vek/console/console.h"

namespace vek::fuzz {
namespace {

constexpr size_t kMaxLines = 64;
constexpr unsigned kMaxSlices = 20;  // 200 ms of virtual time per advance

[[noreturn]] void fail(const std::string& what, std::string_view line) {
  std::fprintf(stderr, "vek fuzz console: %s on line \"%.*s\"\n", what.c_str(), static_cast<int>(line.size()),
               line.data());
  std::fflush(stderr);
  std::abort();
}

// In the JSON form every answer is one object per line, with "ok" saying
// whether the command was understood and done, and an "error" when not.
void expectJsonAnswers(std::string_view answer, std::string_view line) {
  while (!answer.empty()) {
    const size_t end = answer.find('\n');
    const std::string_view one = answer.substr(0, end);
    answer = end == std::string_view::npos ? std::string_view() : answer.substr(end + 1);
    const nlohmann::json j = nlohmann::json::parse(one, nullptr, false);
    if (j.is_discarded() || !j.is_object()) fail("an answer that is not a JSON object", line);
    if (!j.contains("ok") || !j["ok"].is_boolean()) fail("an answer without \"ok\"", line);
    if (!j["ok"].get<bool>() && !(j.contains("error") && j["error"].is_string())) {
      fail("a failed answer without an error", line);
    }
  }
}

bool answersNothing(std::string_view line) {
  const size_t first = line.find_first_not_of(" \t\r\f\v");
  return first == std::string_view::npos || line[first] == '#';
}

}  // namespace

void runConsole(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool json : {false, true}) {
    std::atomic<bool> interrupt{false};
    unsigned slices = 0;
    console::ConsoleOptions options;
    options.json = json;
    options.interrupt = &interrupt;
    options.progress = [&](uint64_t, uint64_t, bool last) {
      if (last) {
        slices = 0;
      } else if (++slices >= kMaxSlices) {
        interrupt = true;
      }
    };
    std::ostringstream out;
    std::string_view rest = text;
    std::string_view line;
    try {
      console::Console console(options, out);
      for (size_t n = 1; n <= kMaxLines && !rest.empty(); ++n) {
        const size_t end = rest.find('\n');
        line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const auto before = out.tellp();
        slices = 0;
        const bool goOn = console.execute(line, n);
        // `quit` and `exit` end the session without an answer.
        if (goOn && !answersNothing(line) && out.tellp() == before) fail("no answer", line);
        if (json) expectJsonAnswers(std::string_view(out.str()).substr(static_cast<size_t>(before)), line);
        if (!goOn) break;
      }
    } catch (const std::exception& e) {
      fail(std::string("exception: ") + e.what(), line);
    }
  }
}

}  // namespace vek::fuzz
