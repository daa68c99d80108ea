// What a command reports, built once and written either readable (one
// "name: value" line each, sections indented) or as one JSON object.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace vek::ctl {

using Json = nlohmann::ordered_json;

class Report {
 public:
  Report();
  // Opens a nested object; fields go into it until end().
  void begin(const std::string& name);
  void end();
  // One field: its JSON value and its readable text.
  void field(const std::string& name, Json value, const std::string& text);
  // A field whose readable text is the value itself.
  void field(const std::string& name, Json value);

  // JSON on one line: the last line of a stream of JSON lines (watch).
  void setCompact() { compact_ = true; }

  const Json& json() const { return root_; }
  void write(std::ostream& out, bool asJson) const;

 private:
  Json root_;
  std::vector<Json*> open_;
  std::string text_;
  bool compact_ = false;
};

// 0x1F, 0x00001234: hexadecimal with a fixed number of digits.
std::string hex(uint64_t value, int digits);
// "on" / "off" for a byte flag.
std::string onOff(unsigned value);

}  // namespace vek::ctl
