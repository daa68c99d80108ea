// The resource lists the simulated Plug and Play manager hands the driver.
#include "vek/sim/machine.h"

#include <gtest/gtest.h>

#include <set>

namespace vek::sim {
namespace {

using Type = host::ResourceDescriptor::Type;

struct Port {
  uint64_t raw;
  uint64_t translated;
  uint32_t length;
};

std::vector<Port> ports(const host::ResourceLists& l) {
  std::vector<Port> p;
  for (size_t i = 0; i < l.raw.size(); ++i) {
    if (l.raw[i].type != Type::Port) continue;
    EXPECT_TRUE(l.translated[i].has_value());
    EXPECT_EQ(l.translated[i]->type, Type::Port);
    EXPECT_EQ(l.translated[i]->length, l.raw[i].length);
    p.push_back({l.raw[i].start, l.translated[i]->start, l.raw[i].length});
  }
  return p;
}

TEST(ConsoleMachineResources, PortRangesByOrderOmissionAndExtra) {
  auto with = [](auto change) {
    ResourceSettings s;
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    ResourceSettings settings;
    std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> ports;  // raw, translated, length
  };
  const Case cases[] = {
      {"default", ResourceSettings{}, {{0x310, 0x310, 32}, {0x1F8, 0x1F8, 8}}},
      {"translated", with([](ResourceSettings& s) { s.regBase = 0xE000; s.fpgaBase = 0xE100; }),
       {{0x310, 0xE000, 32}, {0x1F8, 0xE100, 8}}},
      {"fpga first", with([](ResourceSettings& s) { s.fpgaFirst = true; }), {{0x1F8, 0x1F8, 8}, {0x310, 0x310, 32}}},
      {"no reg", with([](ResourceSettings& s) { s.omit = ResourceSettings::Omit::Reg; }), {{0x1F8, 0x1F8, 8}}},
      {"no fpga, fpga first",
       with([](ResourceSettings& s) { s.omit = ResourceSettings::Omit::Fpga; s.fpgaFirst = true; }),
       {{0x310, 0x310, 32}}},
      {"extra", with([](ResourceSettings& s) { s.extraRaw = 0x400; }),
       {{0x310, 0x310, 32}, {0x1F8, 0x1F8, 8}, {0x400, 0x400, 8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::ResourceLists l = c.settings.lists();
    ASSERT_EQ(l.raw.size(), l.translated.size());
    std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> got;
    for (const auto& p : ports(l)) got.emplace_back(p.raw, p.translated, p.length);
    EXPECT_EQ(got, c.ports);
  }
}

TEST(ConsoleMachineResources, ThreeDistinctInterruptsAfterThePorts) {
  ResourceSettings s;
  s.extraRaw = 0x400;
  host::ResourceLists l = s.lists();
  size_t firstInterrupt = l.raw.size();
  std::set<uint32_t> rawVectors, vectors, levels;
  int interrupts = 0;
  for (size_t i = 0; i < l.raw.size(); ++i) {
    if (l.raw[i].type != Type::Interrupt) {
      EXPECT_LT(i, firstInterrupt) << "a port after an interrupt";
      continue;
    }
    firstInterrupt = std::min(firstInterrupt, i);
    ++interrupts;
    ASSERT_TRUE(l.translated[i].has_value());
    EXPECT_EQ(l.translated[i]->type, Type::Interrupt);
    rawVectors.insert(l.raw[i].vector);
    vectors.insert(l.translated[i]->vector);
    levels.insert(l.translated[i]->level);
    EXPECT_NE(l.translated[i]->affinity, 0u);
  }
  EXPECT_EQ(interrupts, 3);
  EXPECT_EQ(rawVectors.size(), 3u);
  EXPECT_EQ(vectors.size(), 3u);
  EXPECT_EQ(levels.size(), 3u);
}

}  // namespace
}  // namespace vek::sim
