// Reading a bucket policy back: a small JSON reader (RFC 8259, whole
// documents of a few kilobytes) and the comparison of two policies as a
// service may rewrite them (members in another order, a one-element list
// written as its element, whitespace). Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::admin {

struct JsonMember;

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  std::string text;              // a string's value; a number or bool as written
  std::vector<JsonValue> items;  // an array's
  // An object's, in order. A named struct rather than a pair: a pair may not
  // hold the type being defined, a vector of a declared struct may.
  std::vector<JsonMember> members;
  const JsonValue* Member(std::string_view name) const;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// Nothing for text that is not one JSON value (trailing bytes included),
// or nested deeper than 32.
std::optional<JsonValue> ParseJson(std::string_view text);

// What differs between the policy written and the one read back, a line a
// statement (matched by Sid): "missing", "differs", "not written here";
// empty when they say the same.
std::vector<std::string> PolicyDifferences(const JsonValue& written, const JsonValue& read);

}  // namespace kestrune::admin
