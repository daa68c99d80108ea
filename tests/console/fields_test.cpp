#include "vek/console/fields.h"

#include <gtest/gtest.h>

#include "vek/console/parse.h"

namespace {

struct Inner {
  uint16_t a;
  int8_t b;
  uint32_t c;
};

struct Outer {
  uint8_t flag;
  int16_t grid[3][2];
  Inner items[4];
  Inner one;
  int32_t negative;
  int64_t wide;
  void* handle;
};

}  // namespace

namespace vek::console {

template <>
struct RecordTraits<Inner> {
  static constexpr bool known = true;
  static constexpr const char* name = "Inner";
  static std::vector<MemberInfo> members() { return {VEK_FIELD(Inner, a), VEK_FIELD(Inner, b), VEK_FIELD(Inner, c)}; }
};

template <>
struct RecordTraits<Outer> {
  static constexpr bool known = true;
  static constexpr const char* name = "Outer";
  static std::vector<MemberInfo> members() {
    return {VEK_FIELD(Outer, flag), VEK_FIELD(Outer, grid),     VEK_FIELD(Outer, items), VEK_FIELD(Outer, one),
            VEK_FIELD(Outer, negative), VEK_FIELD(Outer, wide), VEK_FIELD(Outer, handle)};
  }
};

namespace {

class ConsoleFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&o, 0, sizeof o);
    o.flag = 0xF0;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 2; ++j) o.grid[i][j] = static_cast<int16_t>(i * 10 + j - 5);
    for (int i = 0; i < 4; ++i) o.items[i] = Inner{static_cast<uint16_t>(100 + i), static_cast<int8_t>(-i), 0xFFFFFFF0u + static_cast<uint32_t>(i)};
    o.one = Inner{7, -128, 9};
    o.negative = -1;
    o.wide = INT64_MIN;
    o.handle = reinterpret_cast<void*>(uintptr_t{0x1234});
  }
  int64_t read(const char* path) {
    FieldLocation loc = resolveField(*typeInfo<Outer>(), path);
    return loc.isSigned ? readSigned(&o, loc) : static_cast<int64_t>(readUnsigned(&o, loc));
  }
  Outer o;
};

TEST_F(ConsoleFieldsTest, PathsReachTheRightBytesWithTheirSign) {
  struct Case {
    const char* path;
    int64_t value;
  };
  const Case cases[] = {
      {"flag", 0xF0},
      {"grid[0][0]", -5},
      {"grid[0][1]", -4},
      {"grid[2][1]", 16},
      {"grid[1][0]", 5},
      {"items[0].a", 100},
      {"items[3].a", 103},
      {"items[2].b", -2},
      {"items[3].c", 0xFFFFFFF3},
      {"one.b", -128},
      {"one.c", 9},
      {"negative", -1},
      {"wide", INT64_MIN},
      {"handle", 0x1234},
      {"grid[0x2][1]", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(read(c.path), c.value);
  }
}

TEST_F(ConsoleFieldsTest, MistakesSayWhatIsThere) {
  struct Case {
    const char* path;
    const char* says;
  };
  const Case cases[] = {
      {"nothing", "no field named 'nothing'"},
      {"grid", "i16[3][2]: give an index"},
      {"grid[1]", "give an index"},
      {"grid[3][0]", "out of range (0 to 2)"},
      {"grid[0][2]", "out of range (0 to 1)"},
      {"items[1]", "record: give a member, e.g. items[1].a"},
      {"one.d", "has no member 'd'; members: a, b, c"},
      {"flag[0]", "not an array"},
      {"flag.x", "has no member 'x'"},
      {"grid[x][0]", "not a number"},
      {"grid[0", "missing ']'"},
      {"one.", "expected a name"},
      {"", "expected a name"},
      {"one..a", "expected a name"},
      {"one a", "unexpected ' '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      resolveField(*typeInfo<Outer>(), c.path);
      ADD_FAILURE() << "resolved";
    } catch (const ParseError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

TEST(ConsoleFieldPaths, ListsOneLeafPerIntegerMember) {
  auto paths = integerPaths(*typeInfo<Outer>());
  EXPECT_EQ(paths, (std::vector<std::string>{"flag", "grid[0][0]", "items[0].a", "items[0].b", "items[0].c", "one.a",
                                              "one.b", "one.c", "negative", "wide", "handle"}));
}

}  // namespace
}  // namespace vek::console
