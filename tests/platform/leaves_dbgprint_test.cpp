#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <string>

#include "../../platform/host/src/dbgprint_format.h"

namespace vek::host {
namespace {

// What a 64-bit driver passes for %wZ and %Z.
struct TestUnicodeString {
  uint16_t Length;
  uint16_t MaximumLength;
  const char16_t* Buffer;
};
struct TestAnsiString {
  uint16_t Length;
  uint16_t MaximumLength;
  const char* Buffer;
};

std::string fmt(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = formatWindows(format, ap);
  va_end(ap);
  return s;
}

const char16_t kDevName[] = u"\\??\\C:\\samples.bin";
// Length counts bytes and stops before "XYZ": the buffer is not terminated there.
const char16_t kNoTerminator[] = u"trackXYZ";
const TestUnicodeString kName{36, 38, kDevName};
const TestUnicodeString kCounted{10, 16, kNoTerminator};
const TestUnicodeString kNullBuffer{0, 0, nullptr};
const char16_t kNonAscii[] = u"Wei\u00dfe \u00c4ste \U0001F686";
const TestAnsiString kAnsi{5, 8, "abcdefgh"};
// With a precision a narrow string need not be terminated (read past it, a sanitizer objects).
const char kUnterminated[3] = {'a', 'b', 'c'};

struct Case {
  std::string got;
  const char* want;
};

TEST(DbgPrintFormat, ConversionsFollowWindowsX64Rules) {
  const Case cases[] = {
      // LONG is 32 bits: a 32-bit argument fully printed, nothing above it read.
      {fmt("%ld|%lu|%lx", -5, 4000000000u, 0xDEADBEEFu), "-5|4000000000|deadbeef"},
      {fmt("%lx %d", 0x11223344u, 7), "11223344 7"},
      {fmt("%li", INT32_MIN), "-2147483648"},
      // size_t and the 64-bit forms.
      {fmt("%zu %zx %zd", static_cast<size_t>(1) << 40, static_cast<size_t>(0xABCDEF012345),
           static_cast<ptrdiff_t>(-3)),
       "1099511627776 abcdef012345 -3"},
      {fmt("%Iu %Ix", static_cast<size_t>(5000000000), static_cast<size_t>(0x100000000)), "5000000000 100000000"},
      {fmt("%lld %llu %llx", -9000000000LL, 18446744073709551615ULL, 0x1234567890ULL),
       "-9000000000 18446744073709551615 1234567890"},
      {fmt("%I64d %I64u %I64x %I64X", INT64_MIN, 1ULL << 63, 0xFEDCBA9876543210ULL, 0xABCULL),
       "-9223372036854775808 9223372036854775808 fedcba9876543210 ABC"},
      {fmt("%I32x", 0xCAFEu), "cafe"},
      // Promoted arguments truncated to their declared width.
      {fmt("%hhu %hhd %hhx", 300, 200, 0x1FF), "44 -56 ff"},
      {fmt("%hd %hu %hx", 40000, 70000, 0x12345), "-25536 4464 2345"},
      // Width, zero padding, precision, flags.
      {fmt("%02x|%02x|%0x|%08X|%-6d|%6d|", 5, 0x1AB, 7, 0xBEEFu, 42, -42), "05|1ab|7|0000BEEF|42    |   -42|"},
      {fmt("%+d % d %+d %05d %-05d|", 3, 3, -3, -42, 7), "+3  3 -3 -0042 7    |"},
      {fmt("%.3d %.0d|%5.3x %08.3d", 7, 0, 10, 5), "007 |  00a      005"},
      {fmt("%#x %#X %#o %#x %#o", 255u, 255u, 8u, 0u, 0u), "0xff 0XFF 010 0 0"},
      {fmt("%*d|%-*d|%.*d|%*.*s|", 5, 1, 4, 2, 3, 9, 6, 2, "abcdef"), "    1|2   |009|    ab|"},
      {fmt("%*d|%.*d", -4, 1, -1, 5), "1   |5"},
      {fmt("%o %X %i %u", 8u, 0xabcu, -1, 0xFFFFFFFFu), "10 ABC -1 4294967295"},
      // Characters and narrow strings.
      {fmt("%c%c%c %3c|%-3c|", 'V', 'E', 'K', 'x', 'y'), "VEK   x|y  |"},
      {fmt("[%s] [%10s] [%-6s] [%.3s]", "HandleDigitizerWriteFile", "ab", "cd", "truncated"),
       "[HandleDigitizerWriteFile] [        ab] [cd    ] [tru]"},
      {fmt("[%.3s] [%.*s]", kUnterminated, 2, kUnterminated), "[abc] [ab]"},
      {fmt("%s|%ws|%wZ|%Z", static_cast<const char*>(nullptr), static_cast<const char16_t*>(nullptr),
           static_cast<const void*>(nullptr), static_cast<const void*>(nullptr)),
       "(null)|(null)|(null)|(null)"},
      // Wide strings and characters, converted to UTF-8.
      {fmt("%ws|%S|%ls|%hS", u"Vek0", u"wide", u"long", "narrow"), "Vek0|wide|long|narrow"},
      {fmt("%ws", kNonAscii), "Wei\u00dfe \u00c4ste \U0001F686"},
      {fmt("%wc%C%lc", static_cast<int>(u'\u00e9'), static_cast<int>(u'W'), static_cast<int>(u'!')), "\u00e9W!"},
      {fmt("%.2ws|%6ws|", u"abcdef", u"ab"), "ab|    ab|"},
      // Counted strings: Length bytes, no terminator needed.
      {fmt("File opened successfully: [%wZ]", &kName), "File opened successfully: [\\??\\C:\\samples.bin]"},
      {fmt("[%wZ] [%8wZ] [%.3wZ]", &kCounted, &kCounted, &kCounted), "[track] [   track] [tra]"},
      {fmt("[%wZ]", &kNullBuffer), "[(null)]"},
      {fmt("[%Z]", &kAnsi), "[abcde]"},
      // Pointers: 16 upper-case hex digits.
      {fmt("%p|%p", reinterpret_cast<void*>(0xABCDEF12ULL), static_cast<void*>(nullptr)),
       "00000000ABCDEF12|0000000000000000"},
      // Percent, unknown conversions, unsupported floats (no argument consumed).
      {fmt("100%% %q %d", 5), "100% %q 5"},
      {fmt("%f %5.2e %n %d", 9), "%f %5.2e %n 9"},
      {fmt("%wd %Ld %hp %d", 1), "%wd %Ld %hp 1"},
      {fmt("ends with %"), "ends with %"},
      {fmt("ends with %-08l"), "ends with %-08l"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(DbgPrintFormat, OneMessageIsCutAtTheTransmitLimit) {
  const std::string big(700, 'a');
  EXPECT_EQ(fmt("%s", big.c_str()), std::string(kDbgPrintMaxBytes, 'a'));
  EXPECT_EQ(fmt("%s|%d", big.c_str(), 1).size(), kDbgPrintMaxBytes);

  // A character that does not fit whole is dropped, not cut in half.
  const std::string head(kDbgPrintMaxBytes - 1, 'b');
  EXPECT_EQ(fmt("%s\xC3\xA9tail", head.c_str()), head);
  EXPECT_EQ(fmt("%s%ws", head.c_str(), u"\u00e9"), head);
  const std::string exact(kDbgPrintMaxBytes - 2, 'c');
  EXPECT_EQ(fmt("%s\xC3\xA9z", exact.c_str()), exact + "\xC3\xA9");
}

TEST(LogCapture, JoinsPrintsIntoLinesStampedWithTheirFirstPrint) {
  LogCapture log;
  log.print(10, "VEK310 ");
  log.print(20, "start\nnext ");
  const auto first = log.takeLines();  // "next " is still open
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].t_ns, 10u);
  EXPECT_EQ(first[0].text, "VEK310 start");
  log.print(30, "");
  log.print(40, "part\r\n\nA\nB");
  log.print(50, "\n");

  const auto lines = log.takeLines();
  ASSERT_EQ(lines.size(), 4u);
  const LogLine want[] = {{20, "next part"}, {40, ""}, {40, "A"}, {40, "B"}};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].t_ns, want[i].t_ns) << i;
    EXPECT_EQ(lines[i].text, want[i].text) << i;
  }
  EXPECT_TRUE(log.takeLines().empty());

  log.print(60, "x\n");
  const auto again = log.takeLines();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].t_ns, 60u);
  EXPECT_EQ(again[0].text, "x");
}

// Lines not taken are kept up to a line count and a byte size; the oldest
// go first and are counted until the next take.
TEST(LogCapture, KeepsTheNewestLinesWithinItsLimitsAndCountsTheRest) {
  struct Case {
    const char* name;
    size_t lineLimit, byteLimit;
    std::vector<std::string> printed;
    std::vector<std::string> kept;
    uint64_t dropped;
  };
  const std::string big(100, 'x');
  const Case cases[] = {
      {"within", 4, 100, {"a", "b"}, {"a", "b"}, 0},
      {"by_count", 2, 100, {"a", "b", "c", "d"}, {"c", "d"}, 2},
      {"by_bytes", 100, 5, {"aaa", "bbb", "cc"}, {"bbb", "cc"}, 1},
      {"a_line_over_the_size_alone", 100, 10, {"a", big}, {big}, 1},
  };
  for (const Case& c : cases) {
    LogCapture log(c.lineLimit, c.byteLimit);
    for (const auto& line : c.printed) log.print(1, line + "\n");
    uint64_t dropped = 99;
    std::vector<std::string> kept;
    for (const auto& l : log.takeLines(&dropped)) kept.push_back(l.text);
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_EQ(dropped, c.dropped) << c.name;
    // The count starts again after a take.
    log.print(2, "z\n");
    EXPECT_EQ(log.takeLines(&dropped).size(), 1u) << c.name;
    EXPECT_EQ(dropped, 0u) << c.name;
  }
}

// Which formats take wide characters (and so only at PASSIVE_LEVEL).
TEST(DbgPrintFormat, FindsEveryWideConversion) {
  struct Case {
    const char* format;
    bool wide;
  };
  const Case cases[] = {
      {"%ws", true},         {"name %wZ\n", true}, {"%S", true},        {"%wc", true},
      {"%C", true},          {"%ls", true},         {"%lc", true},       {"%-20ws|", true},
      {"%.*ws", true},       {"%s %d", false},      {"%Z", false},       {"%c", false},
      {"%ld %lu %lx", false}, {"%lld %llx", false},  {"%I64x %zu", false}, {"100%% %s", false},
      {"%%S", false},        {"", false},           {"%", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(usesUnicodeConversion(c.format), c.wide) << c.format;
  }
  EXPECT_FALSE(usesUnicodeConversion(nullptr));
}

}  // namespace
}  // namespace vek::host
