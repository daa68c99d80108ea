// What `info` and `verify` make of sound files, damaged files and inputs
// that are not sample files at all.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <random>
#include <sstream>

#include "tests/samplefile/sample_file_builder.h"
#include "vek/samplefile/commands.h"
#include "vek/samplefile/scan.h"

namespace vek::test {
namespace {

namespace sf = samplefile;

constexpr uint32_t kWrap = sf::kClockWrapMs;

sf::PlotOptions pngOnly(const std::string& png) {
  sf::PlotOptions o;
  o.png = png;
  return o;
}

struct SoundCase {
  const char* name;
  std::vector<BuiltBlock> blocks;
  uint64_t samples;
  std::vector<int64_t> gaps;      // ms of each gap
  std::vector<int64_t> overlaps;  // ms of each overlap (all board clock wraps here)
};

// Files as the driver writes them: linked blocks share their boundary time.
TEST(SampleFileVerify, SoundFilesPassAndReadAsWritten) {
  const SoundCase cases[] = {
      {"one block", {{1000, 1999, 2679}}, 2679, {}, {}},
      {"split at the ring's wrap", {{1000, 4201, 8576}, {4201, 8465, 11424}}, 20000, {}, {}},
      {"three blocks at the cap",
       {{0, 6115, 16384}, {6115, 12231, 16384}, {12231, 14930, 7232}}, 40000, {}, {}},
      {"overlap corrected: the second block starts at the first one's end",
       {{500, 510, 20}, {510, 510, 3}}, 23, {}, {}},
      {"an appended request, not linked", {{500, 510, 20}, {9000, 9010, 20}}, 40, {8490}, {}},
      {"a rate change between linked blocks",
       {{500, 510, 27, 209}, {510, 511, 70, 5, 1}}, 97, {}, {}},
      {"samples stamped before a board clock wrap, linked across it",
       {{85899000 + kWrap - 10, 85899000 + kWrap, 30}, {85899000 + kWrap, 85899500, 40}}, 70, {}, {}},
      {"an unlinked block after a board clock wrap",
       {{85899000 + kWrap - 10, 85899000 + kWrap, 30}, {85899400, 85899500, 40}}, 70, {}, {-85898946}},
      {"the millisecond counter's own wrap",
       {{4294967000u, 4294967295u, 100}, {4294967295u, 200, 100}}, 200, {}, {}},
  };
  for (const SoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.write("f.vks", buildSampleFile(c.blocks));
    const sf::Summary s = sf::scan(path);
    EXPECT_TRUE(s.faults.empty()) << s.faults.front().what;
    EXPECT_EQ(s.entries, c.blocks.size());
    EXPECT_EQ(s.samples, c.samples);
    ASSERT_EQ(s.blocks.size(), c.blocks.size());
    uint64_t offset = 0;
    for (size_t i = 0; i < c.blocks.size(); i++) {
      EXPECT_EQ(s.blocks[i].offset, offset);
      EXPECT_EQ(s.blocks[i].header.startMs, c.blocks[i].startMs);
      EXPECT_EQ(s.blocks[i].header.endMs, c.blocks[i].endMs);
      EXPECT_EQ(s.blocks[i].header.rateReg, c.blocks[i].rateReg);
      EXPECT_EQ(s.blocks[i].header.statusBit1Count, c.blocks[i].statusBit1Count);
      EXPECT_EQ(s.blocks[i].rateHz, sf::rateHz(c.blocks[i].rateReg));
      offset += 16 + 2 * c.blocks[i].samples;
    }
    std::vector<int64_t> gaps, overlaps;
    for (const sf::Step& st : s.gaps) gaps.push_back(st.ms);
    for (const sf::Step& st : s.overlaps) {
      overlaps.push_back(st.ms);
      EXPECT_TRUE(st.clockWrap);
    }
    EXPECT_EQ(gaps, c.gaps);
    EXPECT_EQ(overlaps, c.overlaps);

    std::ostringstream out, err;
    EXPECT_EQ(sf::runVerify(path, out, err), 0) << out.str();
    EXPECT_EQ(out.str(), path + ": sound, " + std::to_string(c.blocks.size()) + " entries, " +
                             std::to_string(c.samples) + " samples\n");
  }
}

TEST(SampleFileVerify, InfoJsonCarriesEveryBlock) {
  ScratchDir dir;
  const std::string path =
      dir.write("f.vks", buildSampleFile({{1000, 1010, 27, 209, 7}, {1010, 1011, 70, 5, 9}, {2000, 2001, 3, 5, 9}}));
  std::ostringstream out, err;
  ASSERT_EQ(sf::runInfo(path, sf::InfoOptions{true, false}, out, err), 0);
  const auto j = nlohmann::json::parse(out.str());
  EXPECT_EQ(j["entries"], 3);
  EXPECT_EQ(j["samples"], 100);
  EXPECT_EQ(j["startMs"], 1000);
  EXPECT_EQ(j["endMs"], 2001);
  EXPECT_DOUBLE_EQ(j["durationMs"].get<double>(), 1000.0 * 27 / 2679 + 1000.0 * 73 / 69746);
  EXPECT_EQ(j["blocks"][1], (nlohmann::json{{"entry", 1}, {"offset", 70}, {"samples", 70}, {"startMs", 1010},
                                            {"endMs", 1011}, {"rateReg", 5}, {"rateHz", 69746},
                                            {"statusBit1Count", 9}, {"truncated", false}}));
  EXPECT_EQ(j["gaps"], nlohmann::json::parse(R"([{"entry":2,"fromMs":1011,"toMs":2000,"ms":989,"clockWrap":false}])"));
  EXPECT_TRUE(j["sound"].get<bool>());
}

struct SpanCase {
  const char* name;
  BuiltBlock block;
  bool shortSpan;
};

// A block spanning much less time than its samples take at its rate holds
// a step back that its header cannot show; info warns, verify has no say.
TEST(SampleFileVerify, InfoWarnsOfBlocksShorterThanTheirSamples) {
  const SpanCase cases[] = {
      {"a second of samples over a second", {1000, 1999, 2679}, false},
      {"stamps a few ms behind", {1000, 1990, 2679}, false},
      {"a second of samples over half a second", {1000, 1500, 2679}, true},
      {"a single sample", {1000, 1000, 1}, false},
      {"rate register 255", {1000, 1001, 2679, 255}, false},
      {"at 69746 Hz", {1000, 1010, 1000, 5}, true},
  };
  for (const SpanCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.write("f.vks", buildSampleFile({c.block}));
    const sf::Summary s = sf::scan(path);
    EXPECT_EQ(s.shortSpans.size(), c.shortSpan ? 1u : 0u);
    EXPECT_TRUE(s.sound());
    std::ostringstream out, err;
    ASSERT_EQ(sf::runInfo(path, {}, out, err), 0);
    EXPECT_EQ(out.str().find("warning    block 0 spans") != std::string::npos, c.shortSpan) << out.str();
  }
}

// Three linked blocks of 10 samples (36 bytes each), damaged in one place.
std::vector<BuiltBlock> base() { return {{1000, 1010, 10}, {1010, 1020, 10}, {1020, 1030, 10}}; }

struct DamageCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::string fault;  // the one line verify prints
};

std::vector<uint8_t> damaged(int block, void (*change)(BuiltBlock&)) {
  auto blocks = base();
  change(blocks[block]);
  return buildSampleFile(blocks);
}

std::vector<uint8_t> cutAt(size_t keep) {
  auto bytes = buildSampleFile(base());
  bytes.resize(keep);
  return bytes;
}

TEST(SampleFileVerify, EachBrokenInvariantIsOneFaultLine) {
  std::vector<uint8_t> odd = damaged(2, [](BuiltBlock& b) { b.entryLength = 37; });
  odd.push_back(0);  // the byte the odd length claims
  const DamageCase cases[] = {
      {"entry length below the header", damaged(1, [](BuiltBlock& b) { b.entryLength = 8; }),
       "entry 1, offset 36: entry length 8 is shorter than the 16-byte header; the entries after it cannot be found"},
      {"odd entry length", odd, "entry 2, offset 72: entry length 37 is odd: samples are 2 bytes each"},
      {"a block without samples", damaged(1, [](BuiltBlock& b) { b.samples = 0; }),
       "entry 1, offset 36: block holds no samples"},
      {"a block over the cap", damaged(1, [](BuiltBlock& b) { b.samples = 16385; }),
       "entry 1, offset 36: block holds 16385 samples, more than 16384"},
      {"reserved bytes 2-3", damaged(1, [](BuiltBlock& b) { b.reserved0 = 1; }),
       "entry 1, offset 36: reserved bytes 2-3 are 0x0001, not 0"},
      {"reserved bytes 14-15", damaged(0, [](BuiltBlock& b) { b.reserved1 = 0x8000; }),
       "entry 0, offset 0: reserved bytes 14-15 are 0x8000, not 0"},
      {"an invalid rate register", damaged(2, [](BuiltBlock& b) { b.rateReg = 4; }),
       "entry 2, offset 72: rate register 4 is not a rate (valid: 5 to 255)"},
      {"time going back within a block", damaged(1, [](BuiltBlock& b) { b.endMs = 1005; }),
       "entry 1, offset 36: time goes back within the block: it starts at 1010 ms and ends at 1005 ms, with no "
       "board clock wrap between (a clock reset?)"},
      {"linked blocks not contiguous: time going back", damaged(2, [](BuiltBlock& b) { b.startMs = 1015; }),
       "entry 2, offset 72: time goes back: the block starts at 1015 ms, before the previous block's end at 1020 "
       "ms, with no board clock wrap between (a clock reset?)"},
      {"a step back too small for a board clock wrap",
       buildSampleFile({{kWrap + 5000, kWrap + 5010, 10}, {kWrap - 100, kWrap - 90, 10}}),
       "entry 1, offset 36: time goes back: the block starts at 85899246 ms, before the previous block's end at "
       "85904356 ms, with no board clock wrap between (a clock reset?)"},
      {"a truncated header", cutAt(72 + 7),
       "entry 2, offset 72: truncated entry: the file ends 7 bytes into its 16-byte header"},
      {"truncated samples", cutAt(72 + 16 + 6),
       "entry 2, offset 72: truncated entry: its length is 36 bytes, the file holds 22 of them"},
      {"a zero-length file", {}, "entry 0, offset 0: the file is empty: it holds no entries"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.write("f.vks", c.bytes);
    std::ostringstream out, err;
    EXPECT_EQ(sf::runVerify(path, out, err), 1);
    EXPECT_EQ(out.str(), c.fault + "\n");
    EXPECT_EQ(err.str(), "");
    // info still describes what it can and says the file is not sound
    std::ostringstream info, infoErr;
    EXPECT_EQ(sf::runInfo(path, {}, info, infoErr), 0);
    EXPECT_NE(info.str().find("1 faults (vek-file verify)"), std::string::npos) << info.str();
  }
}

TEST(SampleFileVerify, RandomBytesFailWithoutCrashing) {
  for (uint32_t seed = 1; seed <= 20; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(1 + random() % 200000);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    ScratchDir dir;
    const std::string path = dir.write("f.vks", bytes);
    std::ostringstream out, err;
    EXPECT_EQ(sf::runVerify(path, out, err), 1);
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind("entry ", 0), 0u) << line;
    std::ostringstream csv, plot, cut;
    sf::runExportCsv(path, dir.file("f.csv"), csv);
    sf::runExportWav(path, dir.file("f.wav"), csv);
    sf::runPlot(path, pngOnly(dir.file("f.png")), plot);
    sf::runCut(path, 0, 4294967295.0, dir.file("cut.vks"), cut);
  }
}

struct BadInput {
  const char* name;
  std::string path;
  std::string message;
};

// Every command refuses what is not a readable sample file with one clear
// line and exit status 2.
TEST(SampleFileVerify, BadInputIsRefusedByEveryCommand) {
  ScratchDir dir;
  const std::string plain = dir.write("plain.vks", buildSampleFile(base()));
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const BadInput inputs[] = {
      {"missing", dir.file("none.vks"), "cannot open " + dir.file("none.vks") + ": No such file or directory"},
      {"a directory", dir.path().string(), dir.path().string() + " is a directory, not a sample file"},
      {"a FIFO", fifo, fifo + " is not a regular file"},
      {"a path through a file", plain + "/x", "cannot open " + plain + "/x: Not a directory"},
  };
  for (const BadInput& in : inputs) {
    SCOPED_TRACE(in.name);
    const std::string want = "vek-file: " + in.message + "\n";
    std::ostringstream out, e1, e2, e3, e4, e5, e6;
    EXPECT_EQ(sf::runInfo(in.path, {}, out, e1), 2);
    EXPECT_EQ(sf::runVerify(in.path, out, e2), 2);
    EXPECT_EQ(sf::runExportCsv(in.path, dir.file("o.csv"), e3), 2);
    EXPECT_EQ(sf::runExportWav(in.path, dir.file("o.wav"), e4), 2);
    EXPECT_EQ(sf::runPlot(in.path, pngOnly(dir.file("o.png")), e5), 2);
    EXPECT_EQ(sf::runCut(in.path, 0, 10, dir.file("o.vks"), e6), 2);
    for (auto* e : {&e1, &e2, &e3, &e4, &e5, &e6}) EXPECT_EQ(e->str(), want);
    EXPECT_EQ(out.str(), "");
  }
}

struct WrapCase {
  uint32_t earlier, later;
  bool wrap;
};

TEST(SampleFileVerify, BackStepsABoardClockWrapExplains) {
  const uint32_t first = 85899345;  // floor(2^32 / 50): the first wrap instant at 50 ticks a ms
  const WrapCase cases[] = {
      {first - 10 + kWrap, first + 5, true},    // just before the wrap, one wrap late
      {first - 10 + kWrap, first - 5, false},   // the later one still before the wrap
      {first - 5, first - 10, false},           // a small step with no wrap instant between
      {first + 10, first + 5, false},           // a small step just after a wrap instant
      {first - 400000 + kWrap, first + 5, true},   // samples 400 s apart in the ring
      {first - 500000 + kWrap, first + 5, false},  // further apart than the ring holds
      {first + kWrap, first, true},             // the longest step back
      {first + kWrap + 1, first, false},        // longer than one wrap
      {4294967000u, 100, false},                // forward across the ms counter's wrap
      {100, 50, false},
      {171798691u - 10 + kWrap, 171798691u + 3, true},  // the second wrap instant
      {kWrap + 100, 50, false},                 // the ms counter's wrap to 0 is not one
      // clock mode 1, 200 ticks a millisecond: wraps every 2^32 / 200 ms
      {21474836 - 10 + sf::kClockWrapMsMode1, 21474836 + 3, true},
      {21474836 + sf::kClockWrapMsMode1, 21474836, true},
      {21474836 - 10 + sf::kClockWrapMsMode1, 21474836 - 5, false},
  };
  for (const WrapCase& c : cases) {
    EXPECT_EQ(sf::backStepIsClockWrap(c.earlier, c.later), c.wrap) << c.earlier << " -> " << c.later;
  }
}

}  // namespace
}  // namespace vek::test
