/*
 * Turns a textual path into the offset, size and signedness of one integer inside a record,
 * working on trees of TypeInfo. resolveField walks down from the root, adding to the offset at
 * each step, and throws ParseError at the first step that does not fit the type reached.
 * integerPaths goes the other way, from the type tree to the path strings. Only descriptions are
 * handled here: the record's own bytes are not read, and no state is kept between calls.
 */
#include "vek/console/fields.h"

#include <cctype>

#include "vek/console/parse.h"

namespace vek::console {

std::string TypeInfo::describe() const {
  switch (kind) {
    case Kind::Integer:
      return std::string(isSigned ? "i" : "u") + std::to_string(size * 8);
    case Kind::Record:
      return recordName;
    case Kind::Array: {
      // Dimensions read outer to inner, as the declaration writes them.
      std::string dims;
      const TypeInfo* t = this;
      // For i16[3][2] the first pass adds "[3]" and moves to the inner i16[2], the second adds
      // "[2]" and stops at i16, whose name then goes in front.
      while (t->kind == Kind::Array) {
        dims += '[';
        dims += std::to_string(t->count);
        dims += ']';
        t = t->element;
      }
      return t->describe() + dims;
    }
  }
  return "?";
}

namespace {

// The cast matters because isalnum is undefined for negative values other than EOF, which a plain
// char above 0x7F can become.
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string memberList(const TypeInfo& t) {
  std::string s;
  for (size_t i = 0; i < t.members.size() && i < 12; ++i) {
    if (i) s += ", ";
    s += t.members[i].name;
  }
  if (t.members.size() > 12) s += ", ...";
  return s;
}

}  // namespace

FieldLocation resolveField(const TypeInfo& root, std::string_view path) {
  const TypeInfo* t = &root;
  size_t offset = 0;
  size_t pos = 0;
  std::string walked;  // the part of the path resolved so far, for messages
  bool first = true;
  // `first` lets an empty path enter the loop once, so that it fails with "expected a name"
  // instead of resolving to the root.
  while (pos < path.size() || first) {
    if (!first) {
      char c = path[pos];
      if (c == '[') {
        size_t close = path.find(']', pos);
        if (close == std::string_view::npos) throw ParseError("field '" + std::string(path) + "': missing ']'");
        std::string_view indexText = path.substr(pos + 1, close - pos - 1);
        if (t->kind != TypeInfo::Kind::Array)
          throw ParseError("field '" + std::string(path) + "': " + walked + " is " + t->describe() +
                           ", not an array");
        uint64_t index = parseUnsigned(indexText, "index of " + walked);
        // Checked before the offset is computed, so the product below stays within the array.
        if (index >= t->count)
          throw ParseError("field '" + std::string(path) + "': index " + std::to_string(index) + " of " + walked +
                           " is out of range (0 to " + std::to_string(t->count - 1) + ")");
        // With x an i16[3][2], "x[2][1]" adds 2 * 4 for the outer index, whose element is a whole
        // i16[2], then 1 * 2 for the inner one: 10 bytes.
        offset += index * t->element->size;
        t = t->element;
        walked += '[';
        walked += std::to_string(index);
        walked += ']';
        pos = close + 1;
        // Going round again without reading a name is what allows another '[' or a '.' after the
        // bracket.
        continue;
      }
      if (c != '.') throw ParseError("field '" + std::string(path) + "': unexpected '" + std::string(1, c) + "'");
      ++pos;
    }
    first = false;
    size_t end = pos;
    while (end < path.size() && isNameChar(path[end])) ++end;
    std::string_view name = path.substr(pos, end - pos);
    if (name.empty()) throw ParseError("field '" + std::string(path) + "': expected a name");
    if (t->kind != TypeInfo::Kind::Record)
      throw ParseError("field '" + std::string(path) + "': " + walked + " is " + t->describe() +
                       " and has no member '" + std::string(name) + "'");
    const MemberInfo* found = nullptr;
    // Aliases match like any other name; if two members shared a name, the later one would win.
    for (const auto& m : t->members)
      if (m.name == name) found = &m;
    if (!found) {
      if (walked.empty()) throw ParseError("no field named '" + std::string(name) + "' in the device context");
      throw ParseError("field '" + std::string(path) + "': " + walked + " (" + t->describe() +
                       ") has no member '" + std::string(name) + "'; members: " + memberList(*t));
    }
    offset += found->offset;
    t = found->type;
    walked += (walked.empty() ? "" : ".") + found->name;
    pos = end;
  }
  // The path has ended, so the type reached must be an integer; the two errors below suggest how
  // to continue it.
  if (t->kind == TypeInfo::Kind::Array)
    throw ParseError("field '" + std::string(path) + "' is " + t->describe() + ": give an index, e.g. " + walked +
                     "[0]");
  if (t->kind == TypeInfo::Kind::Record)
    throw ParseError("field '" + std::string(path) + "' is a " + t->describe() + " record: give a member, e.g. " +
                     walked + "." + (t->members.empty() ? std::string("?") : t->members.front().name) +
                     " (members: " + memberList(*t) + ")");
  return FieldLocation{offset, t->size, t->isSigned};
}

namespace {

void collect(const TypeInfo& t, const std::string& prefix, std::vector<std::string>& out) {
  switch (t.kind) {
    case TypeInfo::Kind::Integer:
      out.push_back(prefix);
      break;
    case TypeInfo::Kind::Array:
      collect(*t.element, prefix + "[0]", out);
      break;
    case TypeInfo::Kind::Record:
      // The empty prefix occurs at the root, where a "." would give a path that resolveField
      // rejects.
      for (const auto& m : t.members) collect(*m.type, prefix.empty() ? m.name : prefix + "." + m.name, out);
      break;
  }
}

}  // namespace

std::vector<std::string> integerPaths(const TypeInfo& root) {
  std::vector<std::string> out;
  collect(root, "", out);
  return out;
}

}  // namespace vek::console
