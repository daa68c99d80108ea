// Lexical layer of the console's command language: splitting a line into
// words, and the value syntaxes (numbers, durations, hex byte strings).
// Everything here throws ParseError with a message meant for the user.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vek::console {

struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The longest command line read; the rest of a longer one is discarded
// unread and the line answered with an error.
inline constexpr size_t kMaxLineBytes = 256 * 1024;
// The longest hex byte string (`in=`).
inline constexpr size_t kMaxHexBytes = 64 * 1024;

// `text` for an error message: quoted, and cut short (with "...") when
// longer than a person reads.
std::string quoteText(std::string_view text);

// One word of a command line. `key=value` words are split at the first '=';
// a bare word has an empty key and `value` holds it. Quotes ("...") group
// blanks into one value and are removed.
struct Word {
  std::string key;
  std::string value;
  bool hasKey = false;
};

// Splits a line into words; text from an unquoted '#' on is dropped. An
// empty result means a blank or comment-only line.
std::vector<Word> splitLine(std::string_view line);

// Decimal or 0x hex, optionally negative when `allowNegative`. Checks the
// result against [min, max] and names `what` in the message.
int64_t parseInteger(std::string_view text, std::string_view what,
                     int64_t min, int64_t max);
uint64_t parseUnsigned(std::string_view text, std::string_view what,
                       uint64_t max = UINT64_MAX);

// "10ms", "250us", "1.5s", "7ns" -> nanoseconds.
uint64_t parseDuration(std::string_view text);

// Pairs of hex digits, blanks allowed between pairs; empty allowed; at
// most kMaxHexBytes bytes.
std::vector<uint8_t> parseHexBytes(std::string_view text);

// Lower-case hex without blanks.
std::string toHex(const uint8_t* data, size_t size);
inline std::string toHex(const std::vector<uint8_t>& bytes) {
  return toHex(bytes.data(), bytes.size());
}
// "0x" + `digits` lower-case hex digits (at least).
std::string hexNumber(uint64_t value, int digits);

// The arguments of one command after its first word(s): named ones by key,
// bare ones in order. Each named argument is taken at most once; what is
// left over after a command took what it knows is an error.
class Args {
 public:
  Args(const std::vector<Word>& words, size_t first);

  std::optional<std::string> take(const std::string& key);
  bool takeFlag(const std::string& word);          // a bare word such as "burst"
  std::optional<std::string> takePositional();     // next bare word
  // Throws ParseError naming the first argument nobody took.
  void finish(std::string_view command) const;

 private:
  std::vector<Word> named_;
  std::vector<bool> namedUsed_;
  std::vector<std::string> bare_;
  std::vector<bool> bareUsed_;
};

}  // namespace vek::console
