// The DACL part of a security descriptor string: "D:" with its flags and
// ACEs "(type;flags;rights;object-guid;inherit-object-guid;sid)".
#include <array>
#include <regex>
#include <utility>

#include "text.h"
#include "vek/infcheck/infcheck.h"

namespace vek::infcheck {

namespace {

// Turns a DACL string into a Dacl, stopping at the first error. parseSddl reads the flags, then
// cuts out each parenthesised ACE for parseAce, which splits it into six fields and checks them
// against the tables and patterns here. Failure at any depth returns nullopt after writing a
// message through the shared error pointer, so that pointer must be valid below parseSddl.
constexpr std::array<std::pair<std::string_view, uint32_t>, 28> kRights = {{
    {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000}, {"RC", 0x00020000},
    {"SD", 0x00010000}, {"WD", 0x00040000}, {"WO", 0x00080000}, {"RP", 0x00000010}, {"WP", 0x00000020},
    {"CC", 0x00000001}, {"DC", 0x00000002}, {"LC", 0x00000004}, {"SW", 0x00000008}, {"LO", 0x00000080},
    {"DT", 0x00000040}, {"CR", 0x00000100}, {"FA", 0x001F01FF}, {"FR", 0x00120089}, {"FW", 0x00120116},
    {"FX", 0x001200A0}, {"KA", 0x000F003F}, {"KR", 0x00020019}, {"KW", 0x00020006}, {"KX", 0x00020019},
    {"NR", 0x00000001}, {"NW", 0x00000002}, {"NX", 0x00000004},
}};

constexpr std::string_view kAceTypes[] = {"A", "D", "OA", "OD", "AU", "AL", "OU", "OL", "ML"};
constexpr std::string_view kAceFlags[] = {"CI", "OI", "NP", "IO", "ID", "SA", "FA"};
constexpr std::string_view kSidAliases[] = {
    "AA", "AC", "AN", "AO", "AP", "AS", "AU", "BA", "BG", "BO", "BU", "CA", "CD", "CG", "CN", "CO",
    "CY", "DA", "DC", "DD", "DG", "DU", "EA", "ED", "EK", "ER", "ES", "HA", "HI", "IS", "IU", "KA",
    "LA", "LG", "LS", "LU", "LW", "ME", "MP", "MU", "NO", "NS", "NU", "OW", "PA", "PO", "PS", "PU",
    "RA", "RC", "RD", "RE", "RM", "RO", "RS", "RU", "SA", "SI", "SO", "SU", "SY", "WD", "WR",
};

// Matching is exact and case-sensitive: "SY" is found among the aliases, "sy" is not.
template <size_t N>
bool contains(const std::string_view (&set)[N], std::string_view s) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

// Length picks the form, since no two-character string can match the numeric pattern. That pattern
// needs a number after the authority: "S-1-5-18" passes, "S-1-5" does not.
bool validSid(std::string_view sid) {
  if (sid.size() == 2) return contains(kSidAliases, sid);
  static const std::regex numeric("S-1-[0-9]+(-[0-9]+)+");
  return std::regex_match(std::string(sid), numeric);
}

// Empty is valid because an ACE without object GUIDs still carries both fields, as in
// "A;;GA;;;SY". Braces around a GUID are rejected.
bool validGuidOrEmpty(std::string_view g) {
  if (g.empty()) return true;
  static const std::regex guid("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}");
  return std::regex_match(std::string(g), guid);
}

std::optional<uint32_t> parseRights(std::string_view r, std::string* error) {
  if (r.empty()) {
    *error = "an ACE grants no rights";
    return std::nullopt;
  }
  // The hexadecimal form is tried before the letter codes. parseNumber accepts at most eight
  // digits after the prefix, so the cast to 32 bits loses nothing.
  if (istartsWith(r, "0x")) {
    auto v = parseNumber(r);
    if (!v || *v == 0) {
      *error = "rights '" + std::string(r) + "' are not a nonzero hexadecimal mask";
      return std::nullopt;
    }
    return static_cast<uint32_t>(*v);
  }
  if (r.size() % 2 != 0) {
    *error = "rights '" + std::string(r) + "' are not a sequence of two-letter codes";
    return std::nullopt;
  }
  uint32_t mask = 0;
  // Codes are combined by OR, so repeats are harmless: "GRGW" gives 0x80000000 | 0x40000000 =
  // 0xC0000000. The even length checked above keeps every pair complete.
  for (size_t i = 0; i < r.size(); i += 2) {
    std::string_view code = r.substr(i, 2);
    auto it = std::find_if(kRights.begin(), kRights.end(), [&](const auto& e) { return e.first == code; });
    if (it == kRights.end()) {
      *error = "unknown right '" + std::string(code) + "'";
      return std::nullopt;
    }
    mask |= it->second;
  }
  return mask;
}

std::optional<Ace> parseAce(std::string_view body, std::string* error) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  // Running to i == body.size() inclusive pushes the last field, which has no ';' after it. Empty
  // fields are kept, so "A;;GA;;;SY" gives six and an empty body gives one.
  for (size_t i = 0; i <= body.size(); ++i) {
    if (i == body.size() || body[i] == ';') {
      fields.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  if (fields.size() != 6) {
    *error = "ACE '(" + std::string(body) + ")' has " + std::to_string(fields.size()) + " fields, not 6";
    return std::nullopt;
  }
  Ace ace;
  ace.type = std::string(fields[0]);
  if (!contains(kAceTypes, fields[0])) {
    *error = "unknown ACE type '" + ace.type + "'";
    return std::nullopt;
  }
  ace.flags = std::string(fields[1]);
  // Checked before the loop so that each substr(i, 2) there holds two characters. An empty flags
  // field passes and skips the loop.
  if (fields[1].size() % 2 != 0) {
    *error = "ACE flags '" + ace.flags + "' are not two-letter codes";
    return std::nullopt;
  }
  for (size_t i = 0; i < fields[1].size(); i += 2) {
    if (!contains(kAceFlags, fields[1].substr(i, 2))) {
      *error = "unknown ACE flag '" + std::string(fields[1].substr(i, 2)) + "'";
      return std::nullopt;
    }
  }
  // parseRights has already written the message when it fails, so it must not be overwritten here.
  auto rights = parseRights(fields[2], error);
  if (!rights) return std::nullopt;
  ace.rights = *rights;
  if (!validGuidOrEmpty(fields[3]) || !validGuidOrEmpty(fields[4])) {
    *error = "malformed object GUID in ACE '(" + std::string(body) + ")'";
    return std::nullopt;
  }
  ace.sid = std::string(fields[5]);
  if (!validSid(fields[5])) {
    *error = "unknown SID '" + ace.sid + "'";
    return std::nullopt;
  }
  return ace;
}

}  // namespace

std::optional<Dacl> parseSddl(std::string_view sddl, std::string* error) {
  std::string scratch;
  // Callers may pass null; the scratch string lets the code below write messages without testing
  // the pointer.
  if (error == nullptr) error = &scratch;
  sddl = trim(sddl);
  if (!sddl.starts_with("D:")) {
    *error = "does not begin with the DACL 'D:'";
    return std::nullopt;
  }
  size_t pos = 2;
  Dacl dacl;
  // Flags run up to the first '(' and may follow each other directly: "PAI" is read as "P", then
  // "AI".
  while (pos < sddl.size() && sddl[pos] != '(') {
    std::string_view rest = sddl.substr(pos);
    if (rest.starts_with("P")) {
      dacl.flags += "P";
      pos += 1;
    } else if (rest.starts_with("AI") || rest.starts_with("AR")) {
      dacl.flags += rest.substr(0, 2);
      pos += 2;
    } else {
      *error = "unknown DACL flag at '" + std::string(rest) + "'";
      return std::nullopt;
    }
  }
  // ACEs must touch each other and reach the end of the string, so a space between them or a
  // following "S:" section is an error.
  while (pos < sddl.size()) {
    if (sddl[pos] != '(') {
      *error = "text outside an ACE: '" + std::string(sddl.substr(pos)) + "'";
      return std::nullopt;
    }
    // The first ')' ends the ACE. In "D:P(A;;GA;;;SY)" pos is 3 and close is 14, which leaves the
    // ten characters between them as the body.
    size_t close = sddl.find(')', pos);
    if (close == std::string_view::npos) {
      *error = "ACE without ')'";
      return std::nullopt;
    }
    auto ace = parseAce(sddl.substr(pos + 1, close - pos - 1), error);
    if (!ace) return std::nullopt;
    dacl.aces.push_back(*ace);
    pos = close + 1;
  }
  // "D:" and "D:P" get this far without an error and are refused here.
  if (dacl.aces.empty()) {
    *error = "the DACL has no ACE (nobody could open the device)";
    return std::nullopt;
  }
  return dacl;
}

}  // namespace vek::infcheck
