// Names a person uses for numbers the machine deals in: NTSTATUS values,
// control codes and event-record kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vek::console {

// "STATUS_SUCCESS" for 0; nullptr for a status without a known name.
const char* statusName(int32_t status);
// The known name, or the value as "0x%08x".
std::string statusText(int32_t status);
// A name from the table (with or without the STATUS_ prefix).
std::optional<int32_t> statusByName(std::string_view name);

struct ControlCode {
  const char* name;    // full name, IOCTL_VEK_...
  uint32_t code;
  const char* input;   // what the handler checks: "-" unused, ">=n" at least, "=n" exactly
  const char* output;  // the same for the output buffer
  uint32_t returns;    // bytes a success returns (Information)
};
std::span<const ControlCode> controlCodes();
// Full name or without the IOCTL_VEK_ prefix, case-sensitive as written.
std::optional<uint32_t> controlCodeByName(std::string_view name);
const char* controlCodeName(uint32_t code);  // nullptr when not ours
const ControlCode* controlCodeInfo(uint32_t code);  // nullptr when not ours
// The access a code requires, from its access bits: "any", "read", "write"
// (or "read-write").
const char* accessName(uint32_t code);

// EVENT_KIND_* name of a record kind, nullptr when none.
const char* eventKindName(uint32_t kind);

}  // namespace vek::console
