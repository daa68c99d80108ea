// The public header from C++: control codes against the published table,
// names, interface class and the byte layout of the records.
#include "public/public.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

namespace {

// The values are the raw two-bit access field that sits in bits 14 and 15 of a code: Read
// contributes 0x4000 and Write 0x8000. The enum is unscoped, so a row's access can go straight
// into VEK_CTL_CODE.
enum Access : uint32_t { Any = 0, Read = 1, Write = 2 };

// A row gives the whole code and its parts separately, so composing and splitting are each checked
// against literals. In 0x8001A404 the top half, 0x8001, is the device type; 0xA404 splits into
// access 2, function 0x901 and method 0. The name must be spelled exactly as the header's macro,
// because it is the lookup key.
struct CodeRow {
    const char *name;
    uint32_t value;     // as published
    uint32_t function;
    Access access;
    uint32_t method;
};

constexpr uint32_t B = 0;  // buffered
// The method fills the lowest two bits, so a code with this method does not end on a multiple of
// four: function 0x942 shifted left by 2 is 0x2508, and adding 2 gives the 0x250A in its row.
constexpr uint32_t OD = 2; // out direct

// The published control-code table, written out literally so that it does
// not share a single expression with the header.
const CodeRow kTable[] = {
    {"IOCTL_VEK_GET_PORT_SHADOW", 0x80016400, 0x900, Read, B},
    {"IOCTL_VEK_WRITE_REGISTER", 0x8001A404, 0x901, Write, B},
    {"IOCTL_VEK_GET_GAIN", 0x80016408, 0x902, Read, B},
    {"IOCTL_VEK_SET_GAIN", 0x8001A40C, 0x903, Write, B},
    {"IOCTL_VEK_GET_THRESHOLD", 0x80016410, 0x904, Read, B},
    {"IOCTL_VEK_SET_THRESHOLD", 0x8001A414, 0x905, Write, B},
    {"IOCTL_VEK_GET_NULL", 0x80016418, 0x906, Read, B},
    {"IOCTL_VEK_SET_NULL", 0x8001A41C, 0x907, Write, B},
    {"IOCTL_VEK_READ_CLOCK", 0x80016420, 0x908, Read, B},
    {"IOCTL_VEK_RESET_POLL_COUNT", 0x8001A424, 0x909, Write, B},
    {"IOCTL_VEK_GET_RF_STATE", 0x8001642C, 0x90B, Read, B},
    {"IOCTL_VEK_SET_RF_STATE", 0x8001A430, 0x90C, Write, B},
    {"IOCTL_VEK_GET_RF_CONTROL_MASK", 0x80016434, 0x90D, Read, B},
    {"IOCTL_VEK_SET_RF_CONTROL_MASK", 0x8001A438, 0x90E, Write, B},
    {"IOCTL_VEK_GET_WD_COUNTS", 0x8001643C, 0x90F, Read, B},
    {"IOCTL_VEK_RESET_WD_COUNTS", 0x8001A440, 0x910, Write, B},
    {"IOCTL_VEK_CENTER_POTS", 0x8001A444, 0x911, Write, B},
    {"IOCTL_VEK_SET_READY", 0x8001A450, 0x914, Write, B},
    {"IOCTL_VEK_GET_READY", 0x80016454, 0x915, Read, B},
    {"IOCTL_VEK_GET_RECORD_FLAG", 0x80016470, 0x91C, Read, B},
    {"IOCTL_VEK_SET_RECORD_FLAG", 0x8001A474, 0x91D, Write, B},
    {"IOCTL_VEK_SET_IRQ_RECORDS_DISABLED", 0x8001A478, 0x91E, Write, B},
    {"IOCTL_VEK_GET_IRQ_RECORDS_DISABLED", 0x8001647C, 0x91F, Read, B},
    {"IOCTL_VEK_SET_PRESENCE_INPUT_ENABLE", 0x8001A488, 0x922, Write, B},
    {"IOCTL_VEK_GET_PRESENCE_INPUT_ENABLE", 0x8001648C, 0x923, Read, B},
    {"IOCTL_VEK_SET_FORCE_READERS_ON", 0x8001A490, 0x924, Write, B},
    {"IOCTL_VEK_GET_FORCE_READERS_ON", 0x80016494, 0x925, Read, B},
    {"IOCTL_VEK_SET_USER_DEFINED_BIT_MODE", 0x8001A498, 0x926, Write, B},
    {"IOCTL_VEK_GET_USER_DEFINED_BIT_MODE", 0x8001649C, 0x927, Read, B},
    {"IOCTL_VEK_SET_AUTO_CLOCK_RESET", 0x8001A4A0, 0x928, Write, B},
    {"IOCTL_VEK_GET_AUTO_CLOCK_RESET", 0x800164A4, 0x929, Read, B},
    {"IOCTL_VEK_SET_C_EVENT_MODE", 0x8001A4A8, 0x92A, Write, B},
    {"IOCTL_VEK_GET_C_EVENT_MODE", 0x800164AC, 0x92B, Read, B},
    {"IOCTL_VEK_GET_INPUT_CHANGE_COUNT", 0x800164C0, 0x930, Read, B},
    {"IOCTL_VEK_SET_PRESENCE_REASON", 0x8001A4C4, 0x931, Write, B},
    {"IOCTL_VEK_GET_PRESENCE_REASON", 0x8001A4C8, 0x932, Write, B},
    {"IOCTL_VEK_CREATE_COUNTER", 0x8001A4D4, 0x935, Write, B},
    {"IOCTL_VEK_GET_VERSION", 0x800164D8, 0x936, Read, B},
    {"IOCTL_VEK_GET_VERSION_ANY_ACCESS", 0x800124DC, 0x937, Any, B},
    {"IOCTL_VEK_STEP_GAIN", 0x8001A4E0, 0x938, Write, B},
    {"IOCTL_VEK_STEP_THRESHOLD", 0x8001A4E4, 0x939, Write, B},
    {"IOCTL_VEK_SET_DIG_ENABLE", 0x80012500, 0x940, Any, B},
    {"IOCTL_VEK_GET_DIG_ENABLE", 0x80012504, 0x941, Any, B},
    {"IOCTL_VEK_DIG_MULTIPLE_BUFFERS", 0x8001250A, 0x942, Any, OD},
    {"IOCTL_VEK_SET_DIG_SAMPLE_RATE", 0x8001250C, 0x943, Any, B},
    {"IOCTL_VEK_GET_DIG_SAMPLE_RATE", 0x80012510, 0x944, Any, B},
    {"IOCTL_VEK_SET_DIG_SAMPLE_RATE_HZ", 0x80012514, 0x945, Any, B},
    {"IOCTL_VEK_SET_DIG_MODE", 0x80012518, 0x946, Any, B},
    {"IOCTL_VEK_GET_REGISTERS_10_11", 0x8001251C, 0x947, Any, B},
    {"IOCTL_VEK_SET_DIG_DEFAULT_RATE", 0x80012520, 0x948, Any, B},
    {"IOCTL_VEK_DIG_WRITE_TO_FILE", 0x80012524, 0x949, Any, B},
    {"IOCTL_VEK_GET_DIG_SAMPLE_RATE_HZ", 0x80012528, 0x94A, Any, B},
    {"IOCTL_VEK_GET_DIG_MODE", 0x8001252C, 0x94B, Any, B},
    {"IOCTL_VEK_GET_DIG_SAMPLES_IN_BUFFER", 0x80012530, 0x94C, Any, B},
    {"IOCTL_VEK_GET_DIG_FLAGS", 0x80016534, 0x94D, Read, B},
    {"IOCTL_VEK_GET_DIG_VERSION", 0x80016540, 0x950, Read, B},
    {"IOCTL_VEK_GET_DIG_STATS", 0x80016544, 0x951, Read, B},
    {"IOCTL_VEK_RESET_DIG_STATS", 0x80016548, 0x952, Read, B},
    {"IOCTL_VEK_RESET_DIG", 0x8001654C, 0x953, Read, B},
    {"IOCTL_VEK_GET_BOARD_COUNTER", 0x80012554, 0x955, Any, B},
    {"IOCTL_VEK_SET_CLOCK_MODE", 0x80012558, 0x956, Any, B},
    {"IOCTL_VEK_SET_VEK320_FAST_DEBOUNCE", 0x8001255C, 0x957, Any, B},
    {"IOCTL_VEK_READ_FUSES", 0x80012564, 0x959, Any, B},
    {"IOCTL_VEK_LED_CONTROL", 0x80012570, 0x95C, Any, B},
    {"IOCTL_VEK_STEP_NULL", 0x8001A574, 0x95D, Write, B},
    {"IOCTL_VEK_SET_SEGMENT_LEVEL", 0x8001A578, 0x95E, Write, B},
    {"IOCTL_VEK_SET_REG17_BIT1", 0x8001A57C, 0x95F, Write, B},
    {"IOCTL_VEK_SET_PANEL_LED_STATE", 0x8001A588, 0x962, Write, B},
    {"IOCTL_VEK_QUERY_ENTRY", 0x80016590, 0x964, Read, B},
    {"IOCTL_VEK_GET_LAST_IRQ_TIMESTAMP", 0x80016594, 0x965, Read, B},
    {"IOCTL_VEK_GET_LAST_INPUT_CHANGE_TIMESTAMP", 0x80016598, 0x966, Read, B},
    {"IOCTL_VEK_GET_CLOCK_MODE", 0x8001659C, 0x967, Read, B},
    {"IOCTL_VEK_GET_TRAIN_ACTIVE", 0x800165A0, 0x968, Read, B},
    {"IOCTL_VEK_SET_TRAIN_ACTIVE", 0x8001A5A4, 0x969, Write, B},
    {"IOCTL_VEK_STALL_MICROSECONDS", 0x8001A5C0, 0x970, Write, B},
};

// name -> value as the header defines it, from the header's own list.
std::map<std::string, uint32_t> HeaderCodes()
{
    std::map<std::string, uint32_t> codes;
// The # operator takes the macro's name unexpanded, while the plain use expands to its number.
// emplace leaves an existing entry alone and returns false, so a repeated name is reported and its
// first value kept. This must be EXPECT, not ASSERT: the function returns a value, and a fatal
// assertion needs a void function.
#define VEK_ADD(name) EXPECT_TRUE(codes.emplace(#name, name).second) << #name " listed twice";
    VEK_FOR_EACH_IOCTL(VEK_ADD)
#undef VEK_ADD
    return codes;
}

// The comparison runs both ways. Each row must find its name in the header's list, and a matched
// name is erased, so whatever is left at the end is a code the table lacks.
TEST(PublicHeader, ControlCodesMatchThePublishedTable)
{
    std::map<std::string, uint32_t> codes = HeaderCodes();
    // Keyed by value, the reverse of codes, to catch two names that share one number.
    std::map<uint32_t, std::string> seen;
    for (const CodeRow &row : kTable) {
        SCOPED_TRACE(row.name);
        auto it = codes.find(row.name);
        // Fatal because the next line dereferences the iterator. A missing name therefore ends the
        // whole test, and the later rows and the leftovers go unreported.
        ASSERT_NE(it, codes.end()) << "missing from the header's code list";
        const uint32_t code = it->second;
        EXPECT_EQ(code, row.value);
        EXPECT_EQ(VEK_CTL_DEVICE_TYPE(code), FILE_DEVICE_VEK);
        EXPECT_EQ(VEK_CTL_FUNCTION(code), row.function);
        EXPECT_EQ(VEK_CTL_ACCESS(code), static_cast<uint32_t>(row.access));
        EXPECT_EQ(VEK_CTL_METHOD(code), row.method);
        // The opposite direction to the four checks above: the row's parts are composed and must
        // give the published literal, whatever value the header assigned to the name.
        EXPECT_EQ(VEK_CTL_CODE(FILE_DEVICE_VEK, row.function, row.method, row.access), row.value);
        // When emplace fails, the earlier entry is still in place, so seen[code] in the message is
        // the name that had the value first.
        EXPECT_TRUE(seen.emplace(code, row.name).second) << "same value as " << seen[code];
        // Erasing also makes a name listed twice in the table fail, since its second lookup finds
        // nothing. The iterator is dead after this line; the code was copied out of it above.
        codes.erase(it);
    }
    for (const auto &[name, value] : codes)
        ADD_FAILURE() << name << " (0x" << std::hex << value << ") is not in the published table";
}

TEST(PublicHeader, CodeMacroKeepsEveryFieldInItsBits)
{
    // Extremes of each field: none may spill into its neighbour.
    struct {
        // This order is also the argument order of VEK_CTL_CODE. The first four cases fill one
        // field and leave the rest zero, so a wrong shift shows up as bits in a neighbour; the
        // last fills all 32 bits.
        uint32_t type, function, method, access, expected;
    } const cases[] = {
        {0xFFFF, 0, 0, 0, 0xFFFF0000u},
        {0, 0xFFF, 0, 0, 0x00003FFCu},
        {0, 0, 3, 0, 0x00000003u},
        {0, 0, 0, 3, 0x0000C000u},
        {0xFFFF, 0xFFF, 3, 3, 0xFFFFFFFFu},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(VEK_CTL_CODE(c.type, c.function, c.method, c.access), c.expected);
        // Splitting needs masks as well as shifts. From 0xFFFFFFFF the function must come back as
        // 0xFFF, which fails if the device type's bits above it are not cut off; from 0x00003FFC
        // the other three fields must come back as 0.
        EXPECT_EQ(VEK_CTL_DEVICE_TYPE(c.expected), c.type);
        EXPECT_EQ(VEK_CTL_FUNCTION(c.expected), c.function);
        EXPECT_EQ(VEK_CTL_METHOD(c.expected), c.method);
        EXPECT_EQ(VEK_CTL_ACCESS(c.expected), c.access);
    }
}

// wchar_t is 16 bits wide on Windows and usually 32 elsewhere, so wide literals are brought to
// char16_t before their lengths and contents are compared. N counts the terminating null, which
// the loop bound leaves out: an array of 17 gives 16 characters.
template <size_t N>
std::u16string Wide(const wchar_t (&s)[N])
{
    std::u16string out;
    for (size_t i = 0; i + 1 < N; ++i)
        out.push_back(static_cast<char16_t>(s[i]));
    return out;
}

template <size_t N>
std::u16string Narrow(const char (&s)[N])
{
    // The iterator-range constructor widens one char at a time, and N - 1 drops the terminator.
    // This is a plain widening, not a decoding, so it suits ASCII names.
    return std::u16string(s, s + N - 1);
}

TEST(PublicHeader, NamesAndTheirWideForms)
{
    EXPECT_EQ(std::string(VEK_DEVICE_NAME), "\\Device\\Vek0");
    EXPECT_EQ(std::string(VEK_SYMBOLIC_LINK_NAME), "\\DosDevices\\Vek0");
    EXPECT_EQ(std::string(VEK_USER_DEVICE_PATH), "\\\\.\\Vek0");
    // The symbolic link is a counted string of 16 characters.
    EXPECT_EQ(Wide(VEK_SYMBOLIC_LINK_NAME_W).size(), 16u);
    // Each wide name is compared with its narrow twin, so changing only one of the pair fails
    // here.
    EXPECT_EQ(Wide(VEK_DEVICE_NAME_W), Narrow(VEK_DEVICE_NAME));
    EXPECT_EQ(Wide(VEK_SYMBOLIC_LINK_NAME_W), Narrow(VEK_SYMBOLIC_LINK_NAME));
    EXPECT_EQ(Wide(VEK_USER_DEVICE_PATH_W), Narrow(VEK_USER_DEVICE_PATH));
}

TEST(PublicHeader, InterfaceGuidBytesAsStoredInMemory)
{
    // Members of 4, 2, 2 and 8 bytes fall on their natural alignment without padding, 16 bytes in
    // all, so the raw bytes can be compared.
    struct Guid {
        uint32_t d1;
        uint16_t d2, d3;
        uint8_t d4[8];
    };
    const Guid g = VEK_DEVICE_INTERFACE_GUID_INIT;
    // A GUID's in-memory form: the first three fields little-endian.
    const uint8_t expected[16] = {0xB7, 0x11, 0x12, 0xBD, 0x5C, 0xE6, 0xED, 0x4F,
                                  0x97, 0x15, 0xB2, 0x11, 0xE1, 0xCE, 0xC4, 0xCC};
    // Fatal, because the memcmp below reads the size of expected from both objects.
    ASSERT_EQ(sizeof g, sizeof expected);
    // The first field, 0xBD1211B7, is stored as B7 11 12 BD, while the last eight bytes stay in
    // written order. The expected bytes hold for a little-endian machine.
    EXPECT_EQ(std::memcmp(&g, expected, sizeof expected), 0);
    EXPECT_STREQ(VEK_DEVICE_INTERFACE_GUID_STRING, "{BD1211B7-E65C-4FED-9715-B211E1CEC4CC}");
}

TEST(PublicHeader, StatisticsRecordHasNoTailPadding)
{
    // Packed to 4: an array of them is 124-byte strided and the last 32-bit
    // field ends the record, so a copy of exactly 124 bytes is the whole record.
    DIGITIZER_STATISTICS pair[2];
    // 124 is a multiple of 4 but not of 8, so a member needing 8-byte alignment would stretch the
    // stride to 128.
    EXPECT_EQ(reinterpret_cast<const char *>(&pair[1]) - reinterpret_cast<const char *>(&pair[0]), 124);
    EXPECT_EQ(offsetof(DIGITIZER_STATISTICS, harvestSkippedLocked) + sizeof(uint32_t),
              sizeof(DIGITIZER_STATISTICS));
    // The packing does not leak into what follows the header.
    struct After {
        // Declared after the header was included, so a packing of 4 still in force would put the
        // 64-bit member at offset 4 instead of 8.
        char c;
        int64_t wide;
    };
    EXPECT_EQ(offsetof(After, wide), 8u);
}

TEST(PublicHeader, InputChangeStatusFlagsStayClearOfTheOutputSnapshot)
{
    const uint32_t flags =
        VEK_INPUT_CHANGE_RECORD_FLAG | VEK_INPUT_CHANGE_READY_FOR_NEXT_TRAIN | VEK_INPUT_CHANGE_READERS_ON;
    EXPECT_EQ(flags, 0xB0000000u); // bits 28, 29 and 31; bit 30 is never set
    // The flags and the masked bits must not overlap, or a set flag could not be told from a bit
    // of the snapshot.
    EXPECT_EQ(flags & VEK_INPUT_CHANGE_OUTPUT_MASK, 0u);
}

TEST(PublicHeader, SampleBlockLengthFitsItsField)
{
    // The largest entry must still be representable in the 16-bit entryLength.
    SAMPLE_BLOCK_HEADER h{};
    // The cast would silently drop high bits if the maximum grew past 65,535, which is why the
    // stored value is then compared with a literal.
    h.entryLength = static_cast<uint16_t>(VEK_SAMPLE_BLOCK_MAX_LENGTH);
    EXPECT_EQ(h.entryLength, 32784u);
    // Taking off the 16-byte header leaves 32,768 bytes, or 16,384 samples of two bytes each.
    EXPECT_EQ(h.entryLength - VEK_SAMPLE_BLOCK_HEADER_SIZE, 2u * VEK_SAMPLE_BLOCK_MAX_SAMPLES);
}

} // namespace
