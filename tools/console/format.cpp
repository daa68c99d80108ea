#include "vek/console/format.h"

#include <cstdio>

#include "vek/console/names.h"
#include "vek/console/parse.h"

namespace vek::console {

namespace {

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

std::string hx(uint64_t v, int digits = 1) { return hexNumber(v, digits); }

}  // namespace

EventRecord decodeRecord(const uint8_t* b) {
  EventRecord r;
  r.timestamp = le32(b);
  r.data1 = le32(b + 4);
  r.data2 = le32(b + 8);
  r.data3 = le32(b + 12);
  r.kind = le32(b + 16);
  r.flags = le16(b + 20);
  r.reserved = le16(b + 22);
  return r;
}

Json recordJson(const EventRecord& r) {
  Json j;
  j["timestamp"] = r.timestamp;
  j["data1"] = r.data1;
  j["data2"] = r.data2;
  j["data3"] = r.data3;
  j["kind"] = r.kind;
  j["flags"] = r.flags;
  j["reserved"] = r.reserved;
  return j;
}

EventRecord recordFromJson(const Json& j) {
  EventRecord r;
  r.timestamp = j.at("timestamp").get<uint32_t>();
  r.data1 = j.at("data1").get<uint32_t>();
  r.data2 = j.at("data2").get<uint32_t>();
  r.data3 = j.at("data3").get<uint32_t>();
  r.kind = j.at("kind").get<uint32_t>();
  r.flags = j.at("flags").get<uint16_t>();
  r.reserved = j.at("reserved").get<uint16_t>();
  return r;
}

std::string describeRecord(const EventRecord& r) {
  const char* kindName = eventKindName(r.kind);
  std::string name = kindName ? std::string(kindName).substr(11) : "kind " + std::to_string(r.kind);
  std::string s = name;
  switch (r.kind) {
    case 0:
    case 1: {
      s += " at " + std::to_string(r.timestamp) + " ticks, status " + hx(r.data1 & 0xFF, 2) + ", count " +
           std::to_string(r.data2) + ", flags " + hx(r.flags);
      if (r.flags & 1) s += " (>=1ms)";
      if (r.flags & 2) s += " (negative interval)";
      break;
    }
    case 2:
      s += " at " + std::to_string(r.timestamp) + " ms, inputs " + hx(r.data1, 6) + ", raw " + hx(r.data2, 6) +
           ", outputs " + hx(r.data3 & 0x000FFFFF, 5);
      if (r.data3 & (1u << 28)) s += " recording";
      if (r.data3 & (1u << 29)) s += " ready";
      if (r.data3 & (1u << 31)) s += " readers-on";
      break;
    case 3:
      s += " after " + std::to_string(r.timestamp) + " polls, shadow[0] " + hx(r.data1 & 0xFF, 2) + " [4] " +
           hx(r.data1 >> 8 & 0xFF, 2) + " [2] " + hx(r.data1 >> 16 & 0xFF, 2);
      break;
    case 5:
      s += " at " + std::to_string(r.timestamp) + " ms, inputs " + hx(r.data1, 6) + ", wheels " +
           std::to_string(r.data2) + ", outputs " + hx(r.data3, 5);
      break;
    case 6:
      s += " at " + std::to_string(r.timestamp) + " ms, counter id " + std::to_string(r.data1 & 0xFFFF);
      break;
    default:
      s += ": timestamp " + std::to_string(r.timestamp) + ", data " + hx(r.data1, 8) + " " + hx(r.data2, 8) + " " +
           hx(r.data3, 8) + ", flags " + hx(r.flags, 4);
      break;
  }
  return s;
}

std::string statusField(int32_t status) { return hexNumber(static_cast<uint32_t>(status), 8); }

std::string groupedHex(const std::string& hex, const std::string& indent) {
  std::string s;
  size_t bytes = hex.size() / 2;
  for (size_t i = 0; i < bytes; i += 4) {
    if (i % 32 == 0) {
      if (i) s += "\n";
      s += indent;
      if (bytes > 32) {
        char off[32];
        std::snprintf(off, sizeof off, "%04zx: ", i);
        s += off;
      }
    } else {
      s += " ";
    }
    s += hex.substr(i * 2, 8);
  }
  return s;
}

}  // namespace vek::console
