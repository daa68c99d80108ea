// How the console shows what the machine answers: JSON values for the
// `--json` interface and readable text for a person.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vek::console {

using Json = nlohmann::ordered_json;

// The 24-byte event record as a read returns it.
struct EventRecord {
  uint32_t timestamp = 0;
  uint32_t data1 = 0;
  uint32_t data2 = 0;
  uint32_t data3 = 0;
  uint32_t kind = 0;
  uint16_t flags = 0;
  uint16_t reserved = 0;
};
inline constexpr size_t kEventRecordSize = 24;

// Decodes the little-endian bytes; needs at least kEventRecordSize of them.
EventRecord decodeRecord(const uint8_t* bytes);
Json recordJson(const EventRecord& r);
// Reads a record back from its JSON form (for the readable output).
EventRecord recordFromJson(const Json& j);
// One line, decoded by kind: "WHEEL_A at 1234 ticks (24.680 ms), status
// 0x05, ...". Board-clock ticks show milliseconds beside them when
// `ticksPerMs` is known (not 0).
std::string describeRecord(const EventRecord& r, unsigned ticksPerMs = 0);
// "1234 ticks (24.680 ms)", or without the ms when `ticksPerMs` is 0.
std::string ticksText(uint32_t ticks, unsigned ticksPerMs);
// The reply of a control request decoded for a person (a version record,
// the counters, a clock reading, a single value), or "" when there is no
// decoding for it.
std::string describeReply(uint32_t code, const std::vector<uint8_t>& bytes, unsigned ticksPerMs = 0);

// "0x" + 8 lower-case hex digits: the JSON form of every status.
std::string statusField(int32_t status);
// Hex bytes in groups of four, eight groups a line, for a person.
std::string groupedHex(const std::string& hex, const std::string& indent);

}  // namespace vek::console
