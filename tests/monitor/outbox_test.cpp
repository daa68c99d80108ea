// The MQTT outbox on disk: order across restarts, removal, what a crash
// leaves, the retention bounds.
#include "outbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "tests/support/temp_dir.h"

namespace vek::monitor {
namespace {

namespace fs = std::filesystem;

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(vek::test::processTempDir()) /
           ("outbox-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> payloads(const Outbox& o) const {
    std::vector<std::string> out;
    for (const OutboxMessage& m : o.waiting()) out.push_back(m.payload);
    return out;
  }
  size_t files() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_)) n += e.path().extension() == ".msg";
    return n;
  }

  fs::path dir_;
  OutboxLimits unbounded_{0, 0, 0, false};
};

TEST_F(OutboxTest, KeepsOrderAndContentAcrossARestart) {
  const std::string binary("line one\nline two\0with a NUL", 28);
  {
    Outbox o(dir_.string(), unbounded_);
    o.push("vek/s/train", false, "first", 100);
    o.push("vek/s/alarm", false, binary, 101);
    o.push("vek/s/train", true, "third", 102);
  }
  Outbox o(dir_.string(), unbounded_);
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(payloads(o), (std::vector<std::string>{"first", binary, "third"}));
  EXPECT_EQ(o.waiting()[1].topic, "vek/s/alarm");
  EXPECT_TRUE(o.waiting()[2].retain);
  EXPECT_EQ(o.waiting()[0].createdUnixS, 100);
  // Numbers go on after the restart: a new message sorts after the old ones.
  uint64_t seq = o.push("vek/s/train", false, "fourth", 103);
  EXPECT_GT(seq, o.waiting()[2].seq);
  EXPECT_EQ(o.bytes(), 5 + 28 + 5 + 6 + 4 * 11u);
}

TEST_F(OutboxTest, ARemovedMessageIsGoneForGood) {
  {
    Outbox o(dir_.string(), unbounded_);
    uint64_t a = o.push("t", false, "a", 0);
    o.push("t", false, "b", 0);
    o.remove(a);
    o.remove(a);  // twice: nothing more happens
    EXPECT_EQ(payloads(o), (std::vector<std::string>{"b"}));
  }
  EXPECT_EQ(files(), 1u);
  Outbox o(dir_.string(), unbounded_);
  EXPECT_EQ(payloads(o), (std::vector<std::string>{"b"}));
}

TEST_F(OutboxTest, NumbersAreNotUsedAgainOnceTheOutboxWasEmpty) {
  uint64_t first = 0;
  {
    Outbox o(dir_.string(), unbounded_);
    first = o.push("t", false, "a", 0);
    o.remove(first);
  }
  Outbox o(dir_.string(), unbounded_);
  EXPECT_GT(o.push("t", false, "b", 0), first);
}

TEST_F(OutboxTest, AWriteCutShortIsNotResentAndGarbageIsSetAside) {
  {
    Outbox o(dir_.string(), unbounded_);
    o.push("t", false, "kept", 0);
  }
  std::ofstream(dir_ / ".tmp-00000000000000000002.msg") << "vek-outbox 1 0 0 1\nt\npartial";
  std::ofstream(dir_ / "00000000000000000003.msg") << "not a message";
  Outbox o(dir_.string(), unbounded_);
  EXPECT_EQ(payloads(o), (std::vector<std::string>{"kept"}));
  EXPECT_FALSE(fs::exists(dir_ / ".tmp-00000000000000000002.msg"));
  EXPECT_TRUE(fs::exists(dir_ / "00000000000000000003.msg.bad"));
}

struct LimitCase {
  const char* name;
  OutboxLimits limits;
  std::vector<std::string> pushed;
  std::vector<std::string> kept;
  uint64_t dropped;
};

class OutboxLimitTest : public OutboxTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(OutboxLimitTest, DropsTheOldestPastTheLimits) {
  const LimitCase& c = GetParam();
  Outbox o(dir_.string(), c.limits);
  for (const std::string& p : c.pushed) o.push("t", false, p, 0);
  EXPECT_EQ(payloads(o), c.kept);
  EXPECT_EQ(o.dropped(), c.dropped);
  EXPECT_EQ(files(), c.kept.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutboxLimitTest,
    ::testing::Values(
        LimitCase{"messages", {2, 0, 0, false}, {"a", "b", "c", "d"}, {"c", "d"}, 2},
        // topic (1 byte) + payload: 4 + 4 + 4 fits 12, a fourth does not
        LimitCase{"bytes", {0, 12, 0, false}, {"aaa", "bbb", "ccc", "ddd"}, {"bbb", "ccc", "ddd"}, 1},
        LimitCase{"newestAlwaysKept", {0, 4, 0, false}, {"a", "a much longer message"}, {"a much longer message"}, 1},
        LimitCase{"none", {0, 0, 0, false}, {"a", "b", "c"}, {"a", "b", "c"}, 0}),
    [](const ::testing::TestParamInfo<LimitCase>& i) { return std::string(i.param.name); });

TEST_F(OutboxTest, ExpiresByAge) {
  Outbox o(dir_.string(), OutboxLimits{0, 0, 60, false});
  o.push("t", false, "old", 1000);
  o.push("t", false, "new", 1050);
  EXPECT_EQ(o.expire(1070), 1u);
  EXPECT_EQ(payloads(o), (std::vector<std::string>{"new"}));
  EXPECT_EQ(o.dropped(), 1u);
}

TEST_F(OutboxTest, LimitsApplyToWhatAnEarlierRunLeft) {
  {
    Outbox o(dir_.string(), unbounded_);
    for (const char* p : {"a", "b", "c"}) o.push("t", false, p, 0);
  }
  Outbox o(dir_.string(), OutboxLimits{1, 0, 0, true});
  EXPECT_EQ(payloads(o), (std::vector<std::string>{"c"}));
  EXPECT_EQ(o.dropped(), 2u);
}

TEST_F(OutboxTest, AFolderThatCannotBeMadeIsAClearError) {
  std::ofstream(dir_.string() + "-file") << "x";
  try {
    Outbox o((dir_.string() + "-file/sub"), unbounded_);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot create the outbox"), std::string::npos) << e.what();
  }
  fs::remove(dir_.string() + "-file");
}

}  // namespace
}  // namespace vek::monitor
