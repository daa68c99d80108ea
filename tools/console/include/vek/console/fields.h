// Reading a C struct the way a debugger reads symbols: a type description
// built at compile time from offsetof/sizeof/decltype, and a path syntax
// (`name`, `name[i][j]`, `record.member`) resolved against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vek::console {

struct TypeInfo;

struct MemberInfo {
  std::string name;
  size_t offset = 0;
  const TypeInfo* type = nullptr;
  bool alias = false;  // a second name for the member before it
};

// Bytes of a record that belong to no member: the padding the compiler puts
// before a member for its alignment, or at the end for the record's.
struct PaddingInfo {
  size_t offset = 0;
  size_t size = 0;
  std::string after;  // the member it follows, for messages
};

struct TypeInfo {
  enum class Kind { Integer, Array, Record };
  Kind kind = Kind::Integer;
  size_t size = 0;
  bool isSigned = false;           // Integer
  const TypeInfo* element = nullptr;  // Array
  size_t count = 0;                // Array
  std::string recordName;          // Record
  std::vector<MemberInfo> members; // Record
  std::vector<PaddingInfo> padding; // Record: members and padding tile `size`

  std::string describe() const;    // "u16", "i16[3][2]", "EVENT_RECORD"
};

// Specialise for every record type a path may step into; `members` lists
// them with VEK_FIELD, and `padding` (where the record has any) the bytes
// between them with VEK_PADDING, so that the two together cover the record.
template <class T>
struct RecordTraits {
  static constexpr bool known = false;
};

template <class T>
const TypeInfo* typeInfo();

#define VEK_FIELD(Record, member) \
  ::vek::console::MemberInfo { #member, offsetof(Record, member), ::vek::console::typeInfo<decltype(Record::member)>() }
// A second name for a member whose own name cannot be spelled in C++.
#define VEK_FIELD_AS(Record, member, alias) \
  ::vek::console::MemberInfo { alias, offsetof(Record, member), ::vek::console::typeInfo<decltype(Record::member)>(), true }
// `bytes` of padding right after `member`.
#define VEK_PADDING(Record, member, bytes) \
  ::vek::console::PaddingInfo { offsetof(Record, member) + sizeof(Record::member), bytes, #member }

template <class T>
const TypeInfo* typeInfo() {
  static const TypeInfo info = [] {
    TypeInfo t;
    t.size = sizeof(T);
    if constexpr (std::is_array_v<T>) {
      t.kind = TypeInfo::Kind::Array;
      t.element = typeInfo<std::remove_extent_t<T>>();
      t.count = std::extent_v<T>;
    } else if constexpr (std::is_class_v<T> && RecordTraits<T>::known) {
      t.kind = TypeInfo::Kind::Record;
      t.recordName = RecordTraits<T>::name;
      t.members = RecordTraits<T>::members();
      if constexpr (requires { RecordTraits<T>::padding(); }) t.padding = RecordTraits<T>::padding();
    } else {
      // Integers, enums, pointers and opaque handles read as numbers.
      static_assert(sizeof(T) <= 8, "a field without a record description must fit in 64 bits");
      t.kind = TypeInfo::Kind::Integer;
      if constexpr (std::is_integral_v<T>) t.isSigned = std::is_signed_v<T>;
      else if constexpr (std::is_enum_v<T>) t.isSigned = std::is_signed_v<std::underlying_type_t<T>>;
    }
    return t;
  }();
  return &info;
}

// A resolved path: where the integer lies and how to read it.
struct FieldLocation {
  size_t offset = 0;
  size_t size = 0;
  bool isSigned = false;
};

// Resolves `path` inside `root` down to one integer. Throws ParseError with
// a message that says what is there instead (an array wanting an index, a
// record wanting a member, an index out of range, an unknown name).
FieldLocation resolveField(const TypeInfo& root, std::string_view path);

// The integer at `loc` in the bytes at `base`, sign-extended when signed.
inline int64_t readSigned(const void* base, const FieldLocation& loc) {
  uint64_t raw = 0;
  std::memcpy(&raw, static_cast<const char*>(base) + loc.offset, loc.size);
  if (loc.size < 8) {
    uint64_t sign = uint64_t{1} << (loc.size * 8 - 1);
    raw = (raw ^ sign) - sign;
  }
  return static_cast<int64_t>(raw);
}
inline uint64_t readUnsigned(const void* base, const FieldLocation& loc) {
  uint64_t raw = 0;
  std::memcpy(&raw, static_cast<const char*>(base) + loc.offset, loc.size);
  return raw;
}

// Every path that names one integer, arrays expanded only for their first
// element ("portShadow[0]"), for listings.
std::vector<std::string> integerPaths(const TypeInfo& root);

}  // namespace vek::console
