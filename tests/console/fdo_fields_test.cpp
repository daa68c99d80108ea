// The `fdo` field table against the driver's own context header.
#include <gtest/gtest.h>

#include <gtest/gtest-spi.h>

#include <algorithm>
#include <memory>
#include <set>

#include "driver/fdo_data.h"
#include "vek/console/fdo_fields.h"
#include "vek/console/parse.h"

namespace vek::console {
namespace {

// Every record of the table against the compiler's layout: its members
// (second names aside) and padding entries, by offset, cover the record from
// its first byte to its last with no gap and no overlap. A member added to
// the driver's header without a row in the table fails here, by name.
void expectTiled(const TypeInfo& t, std::set<const TypeInfo*>& seen) {
  if (t.kind == TypeInfo::Kind::Array) return expectTiled(*t.element, seen);
  if (t.kind != TypeInfo::Kind::Record || !seen.insert(&t).second) return;
  struct Piece {
    size_t offset, size;
    std::string what;
  };
  std::vector<Piece> pieces;
  for (const auto& m : t.members)
    if (!m.alias) pieces.push_back({m.offset, m.type->size, m.name});
  for (const auto& p : t.padding) pieces.push_back({p.offset, p.size, "padding after " + p.after});
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
  size_t end = 0;
  std::string last = "the start";
  for (const auto& p : pieces) {
    EXPECT_FALSE(p.offset > end) << t.recordName << ": " << p.offset - end << " bytes at offset " << end
                                 << " between " << last << " and " << p.what
                                 << " are in no row of the table (a member without a row, or padding to list)";
    EXPECT_FALSE(p.offset < end) << t.recordName << ": " << p.what << " at offset " << p.offset << " overlaps "
                                 << last << ", which ends at " << end;
    end = std::max(end, p.offset + p.size);
    last = p.what;
  }
  EXPECT_EQ(end, t.size) << t.recordName << ": the bytes after " << last << " are in no row of the table";
  for (const auto& m : t.members) expectTiled(*m.type, seen);
}

TEST(ConsoleFdoFields, TheTableTilesTheDeviceContextAndEveryRecordInIt) {
  EXPECT_EQ(fdoDataType().size, sizeof(FDO_DATA));
  std::set<const TypeInfo*> seen;
  expectTiled(fdoDataType(), seen);
  // The records a path steps into, each checked once.
  std::set<std::string> names;
  for (const TypeInfo* t : seen) names.insert(t->recordName);
  EXPECT_EQ(names, (std::set<std::string>{"FDO_DATA", "DIGITIZER_DATA", "DIGITIZER_STATISTICS", "EVENT_RECORD",
                                          "WRITE_REQUEST", "VIO_COUNTER"}));
}

// The tiling check itself, on a record with a forgotten member.
struct Holey {
  uint32_t a;
  uint8_t b;
  uint8_t forgotten;
  uint16_t c;
};

}  // namespace

template <>
struct RecordTraits<Holey> {
  static constexpr bool known = true;
  static constexpr const char* name = "Holey";
  static std::vector<MemberInfo> members() { return {VEK_FIELD(Holey, a), VEK_FIELD(Holey, b), VEK_FIELD(Holey, c)}; }
};

namespace {

TEST(ConsoleFdoFields, AForgottenMemberIsAGapTheCheckNames) {
  std::set<const TypeInfo*> seen;
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    expectTiled(*typeInfo<Holey>(), seen);
  }
  ASSERT_EQ(failures.size(), 1);
  std::string message = failures.GetTestPartResult(0).message();
  EXPECT_NE(message.find("1 bytes at offset 5 between b and c"), std::string::npos) << message;
}

TEST(ConsoleFdoFields, IndicesAndMembersLandOnTheDriversLayout) {
  struct Case {
    const char* path;
    size_t offset;
  };
  const Case cases[] = {
      {"portShadow[4]", offsetof(FDO_DATA, portShadow) + 4},
      {"potPosition[0][1]", offsetof(FDO_DATA, potPosition) + sizeof(SHORT)},
      {"potPosition[2][0]", offsetof(FDO_DATA, potPosition) + 4 * sizeof(SHORT)},
      {"digitizer.rateReg", offsetof(FDO_DATA, digitizer) + offsetof(DIGITIZER_DATA, rateReg)},
      {"appWriteRequestBuffer[3].orMask",
       offsetof(FDO_DATA, appWriteRequestBuffer) + 3 * sizeof(WRITE_REQUEST) + offsetof(WRITE_REQUEST, orMask)},
      {"irqEventBuffer[2].timestamp", offsetof(FDO_DATA, irqEventBuffer) + 2 * sizeof(EVENT_RECORD)},
      {"vioCounters[1].id", offsetof(FDO_DATA, vioCounters) + sizeof(VIO_COUNTER)},
      {"vioCounters[1].register",
       offsetof(FDO_DATA, vioCounters) + sizeof(VIO_COUNTER) + offsetof(VIO_COUNTER, registerIndex)},
      {"driverVersionBuild", sizeof(FDO_DATA) - 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(resolveField(fdoDataType(), c.path).offset, c.offset);
  }
}

TEST(ConsoleFdoFields, SignedFieldsReadNegative) {
  auto ctx = std::make_unique<FDO_DATA>();
  std::memset(ctx.get(), 0, sizeof(FDO_DATA));
  ctx->ledRequestIndex = -1;
  ctx->potPosition[1][1] = -3;
  ctx->lastPollRawInputs = 0xFFFFFFFF;
  ctx->digitizer.prevHeaderEndPos = -2;
  auto readS = [&](const char* p) { return readSigned(ctx.get(), resolveField(fdoDataType(), p)); };
  EXPECT_EQ(readS("ledRequestIndex"), -1);
  EXPECT_EQ(readS("potPosition[1][1]"), -3);
  EXPECT_EQ(readS("digitizer.prevHeaderEndPos"), -2);
  EXPECT_EQ(readUnsigned(ctx.get(), resolveField(fdoDataType(), "lastPollRawInputs")), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace vek::console
