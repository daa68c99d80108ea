#include "tests/driver/session.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vek::test {

namespace {
console::ConsoleOptions optionsFor(uint8_t boardVersionByte) {
  console::ConsoleOptions options;
  options.json = true;
  options.machine.boardVersionByte = boardVersionByte;
  options.machine.filesDirectory = (std::filesystem::temp_directory_path() / "vek-driver-tests").string();
  return options;
}
}  // namespace

Session::Session(uint8_t boardVersionByte) : console_(optionsFor(boardVersionByte), out_) {}

Json Session::run(std::string_view line) {
  out_.str("");
  out_.clear();
  console_.execute(line);
  std::string text = out_.str();
  EXPECT_FALSE(text.empty()) << "no answer to: " << line;
  if (text.empty()) return Json::object();
  Json answer = Json::parse(text);
  return answer;
}

Json Session::ok(std::string_view line) {
  Json answer = run(line);
  EXPECT_TRUE(answer.value("ok", false)) << line << " -> " << answer.dump();
  return answer;
}

std::vector<std::string> Session::log() {
  Json answer = ok("log");
  return answer["lines"].get<std::vector<std::string>>();
}

Json Session::ports() { return ok("ports")["trace"]; }

long long Session::fdo(std::string_view field) {
  Json answer = ok(std::string("fdo ") + std::string(field));
  return answer["value"].get<long long>();
}

uint32_t Session::status(std::string_view line) {
  Json answer = ok(line);
  return static_cast<uint32_t>(std::stoul(answer["status"].get<std::string>(), nullptr, 16));
}

Session& opened(Session& session) {
  session.ok("start");
  EXPECT_EQ(session.ok("open")["status"], kStatusSuccess);
  return session;
}

Session& openedAtRest(Session& session) {
  session.ok("start");
  session.ok("input status=0xc0");
  EXPECT_EQ(session.ok("open")["status"], kStatusSuccess);
  session.ok("advance 2ms");
  Json first = session.ok("read");
  EXPECT_EQ(first["record"]["kind"], 2) << first.dump();
  return session;
}

std::ostream& operator<<(std::ostream& os, const WriteRequestEntry& e) {
  return os << "{" << e.registerOffset << ", 0x" << std::hex << e.andMask << ", 0x" << e.orMask << std::dec << "}";
}

WriteRequestEntry writeRequestEntry(Session& session, long long index) {
  std::string slot = "appWriteRequestBuffer[" + std::to_string(index) + "].";
  return {session.fdo(slot + "registerOffset"), session.fdo(slot + "andMask"), session.fdo(slot + "orMask")};
}

std::vector<std::string> accessStrings(const Json& trace) {
  std::vector<std::string> accesses;
  for (const auto& access : trace) {
    accesses.push_back(access["op"].get<std::string>() + " " + access["window"].get<std::string>() + " " +
                       access["offset"].get<std::string>() + " " + access["value"].get<std::string>());
  }
  return accesses;
}

}  // namespace vek::test
