#include "tests/support/driver_session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace vek::test {

namespace {

// VEK_COUNTER_HZ runs the sessions on a machine whose performance counter
// has that frequency (ctest runs the counter's users at three), unless the
// test chose one itself.
sim::MachineOptions machineOptions(const SessionOptions& options, const std::string& filesDirectory) {
  sim::MachineOptions m = options;
  m.platform.dataDirectory = filesDirectory;
  const char* hz = std::getenv("VEK_COUNTER_HZ");
  if (hz != nullptr && m.platform.counterFrequencyHz == host::PlatformOptions{}.counterFrequencyHz) {
    m.platform.counterFrequencyHz = std::strtoull(hz, nullptr, 10);
  }
  return m;
}

Reply replyOf(const host::IoResult& r) {
  Reply reply;
  if (r.pending) {
    reply.pending = true;
    reply.id = r.id;
    reply.status = STATUS_PENDING;
    return reply;
  }
  reply.id = r.completion.id;
  reply.status = r.completion.status;
  reply.information = r.completion.information;
  reply.bytes = r.completion.output;
  return reply;
}

}  // namespace

void Reply::expectSize(size_t size) const {
  EXPECT_GE(bytes.size(), size) << "the reply holds " << bytes.size() << " bytes, the record " << size;
}

DriverSession::DriverSession(uint8_t boardVersionByte)
    : DriverSession([boardVersionByte] {
        SessionOptions o;
        o.boardVersionByte = boardVersionByte;
        return o;
      }()) {}

DriverSession::DriverSession(const SessionOptions& options)
    : machine_(machineOptions(options, filesDirectory_)),
      counterFrequencyHz_(machineOptions(options, filesDirectory_).platform.counterFrequencyHz) {}

DriverSession::~DriverSession() = default;

NTSTATUS DriverSession::open(host::Access access, const std::u16string& name) {
  host::OpenResult r = platform().open(name, access);
  if (r.status >= 0 && r.handle != 0) handle_ = r.handle;
  return r.status;
}

NTSTATUS DriverSession::close() { return platform().close(handle_); }

Reply DriverSession::ioctl(ULONG code, std::span<const uint8_t> input, size_t outputLength) {
  return replyOf(platform().deviceIoControl(handle_, code, input, outputLength, completed_.handler()));
}

Reply DriverSession::ok(ULONG code, std::span<const uint8_t> input, size_t outputLength) {
  Reply reply = ioctl(code, input, outputLength);
  EXPECT_EQ(reply.status, STATUS_SUCCESS) << "control code 0x" << std::hex << code;
  return reply;
}

Reply DriverSession::read(size_t length) {
  return replyOf(platform().read(handle_, length, completed_.handler()));
}

EVENT_RECORD DriverSession::readRecord() {
  Reply reply = read();
  EXPECT_FALSE(reply.pending) << "the read was parked: no record waited";
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.information, sizeof(EVENT_RECORD));
  return reply.as<EVENT_RECORD>();
}

std::vector<Reply> DriverSession::completions() {
  std::vector<Reply> replies;
  for (const host::Completion& c : completed_.take()) {
    Reply reply;
    reply.id = c.id;
    reply.status = c.status;
    reply.information = c.information;
    reply.bytes = c.output;
    replies.push_back(std::move(reply));
  }
  return replies;
}

uint64_t DriverSession::wheels(sim::InterruptLine line, unsigned count, uint64_t everyNs) {
  EXPECT_GT(everyNs, 0u) << "wheels need time between them";
  uint64_t t = now();
  for (unsigned i = 0; i < count; i++) {
    t += everyNs;
    machine_.raiseAt(line, t);
  }
  return t;
}

uint64_t DriverSession::routineRuns(const std::string& routine) {
  uint64_t runs = 0;
  for (const auto& times : platform().routineTimes()) {
    if (times.routine == routine) runs += times.count;
  }
  return runs;
}

std::vector<std::string> DriverSession::portStrings() { return accessStrings(ports()); }

std::vector<std::string> DriverSession::log() {
  std::vector<std::string> lines;
  for (auto& line : platform().takeLog()) lines.push_back(std::move(line.text));
  return lines;
}

PFDO_DATA DriverSession::fdo() {
  auto* context = static_cast<PFDO_DATA>(platform().deviceContext());
  EXPECT_NE(context, nullptr) << "no device";
  return context;
}

DriverSession& opened(DriverSession& session) {
  EXPECT_EQ(session.start(), STATUS_SUCCESS);
  EXPECT_EQ(session.open(), STATUS_SUCCESS);
  return session;
}

std::string controlCodeName(ULONG code) {
#define VEK_CODE_NAME(name) \
  if (code == (name)) return #name;
  VEK_FOR_EACH_IOCTL(VEK_CODE_NAME)
#undef VEK_CODE_NAME
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(code));
  return text;
}

std::string statusText(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(status));
  return text;
}

std::vector<std::string> accessStrings(const std::vector<host::PortAccess>& trace) {
  std::vector<std::string> accesses;
  char text[64];
  for (const auto& access : trace) {
    std::snprintf(text, sizeof text, "%s %s 0x%x 0x%x", host::portOpName(access.op), access.window.c_str(),
                  access.offset, access.value);
    accesses.emplace_back(text);
  }
  return accesses;
}

}  // namespace vek::test

std::ostream& operator<<(std::ostream& os, const WRITE_REQUEST& request) {
  return os << "{" << request.registerOffset << ", 0x" << std::hex << unsigned{request.andMask} << ", 0x"
            << unsigned{request.orMask} << std::dec << "}";
}
