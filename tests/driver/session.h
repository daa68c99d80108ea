// A fresh simulated machine driven through the console, as a user or a
// script drives it: one command, one JSON answer.
#pragma once

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "vek/console/console.h"

namespace vek::test {

using Json = nlohmann::json;

class Session {
 public:
  explicit Session(uint8_t boardVersionByte = 0x90);

  // Runs one command and returns its answer; fails the test when the
  // command was not understood.
  Json run(std::string_view line);
  // Runs a command that must succeed at the console level (ok true).
  Json ok(std::string_view line);

  std::vector<std::string> log();
  Json ports();
  long long fdo(std::string_view field);
  uint32_t status(std::string_view line);  // the answer's status as a number

  sim::Machine& machine() { return console_.machine(); }

 private:
  std::ostringstream out_;
  console::Console console_;
};

// Statuses as the console writes them.
inline constexpr const char* kStatusSuccess = "0x00000000";
inline constexpr const char* kStatusInvalidParameter = "0xc000000d";
inline constexpr const char* kStatusBufferTooSmall = "0xc0000023";
inline constexpr const char* kStatusInvalidBufferSize = "0xc0000206";

// Starts the machine and opens the device as an application does.
Session& opened(Session& session);
// The same with the board's inputs at rest (presence and clock sync
// released), after the first poll tick: its input-change record is read, so
// the application buffer is empty and nothing more comes until an input
// changes.
Session& openedAtRest(Session& session);

// One entry of the write-request ring, as the `fdo` fields show it.
struct WriteRequestEntry {
  long long registerOffset, andMask, orMask;
  bool operator==(const WriteRequestEntry&) const = default;
};
std::ostream& operator<<(std::ostream& os, const WriteRequestEntry& e);
WriteRequestEntry writeRequestEntry(Session& session, long long index);

// The accesses of a `ports` trace as "out8 reg 0x05 0xf0" strings, without
// the time, so sequences read and compare easily.
std::vector<std::string> accessStrings(const Json& trace);

}  // namespace vek::test
