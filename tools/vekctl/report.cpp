#include "report.h"

#include <cstdio>

namespace vek::ctl {

Report::Report() : root_(Json::object()) { open_.push_back(&root_); }

void Report::begin(const std::string& name) {
  text_ += std::string(2 * (open_.size() - 1), ' ') + name + ":\n";
  Json& child = (*open_.back())[name];
  child = Json::object();
  open_.push_back(&child);
}

void Report::end() {
  if (open_.size() > 1) open_.pop_back();
}

void Report::field(const std::string& name, Json value, const std::string& text) {
  text_ += std::string(2 * (open_.size() - 1), ' ') + name + ": " + text + "\n";
  (*open_.back())[name] = std::move(value);
}

void Report::field(const std::string& name, Json value) {
  std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  field(name, std::move(value), text);
}

void Report::write(std::ostream& out, bool asJson) const {
  if (asJson)
    out << (compact_ ? root_.dump() : root_.dump(2)) << "\n";
  else
    out << text_;
  out.flush();
}

std::string hex(uint64_t value, int digits) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return buffer;
}

std::string onOff(unsigned value) { return value != 0 ? "on" : "off"; }

}  // namespace vek::ctl
