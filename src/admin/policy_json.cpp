/*
 * Parses JSON into a JsonValue tree and compares two bucket policies statement by statement.
 * Reader walks the text with a single cursor and recursive calls, and refuses anything it cannot
 * take whole. Canonical then reduces a value to one text in which member order, the order and
 * repetition of array items, and a single-element array standing for its element make no
 * difference. StatementsOf keys each canonical statement by its Sid, so PolicyDifferences can
 * report statements that are missing, different or extra between the policy written and the one
 * read back.
 */
#include "admin/policy_json.h"

#include <algorithm>
#include <map>

namespace kestrune::admin {

namespace {

// Bounds the recursion in Value: any value nested more than 32 levels below the top one is
// refused.
constexpr int kMaxDepth = 32;

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // The text must hold exactly one value, with only blanks after it; "{} x" is refused.
  std::optional<JsonValue> Document() {
    std::optional<JsonValue> v = Value(0);
    Blank();
    if (!v || at_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  // Only space, tab, newline and carriage return count as blanks.
  void Blank() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) {
      ++at_;
    }
  }
  // Skips blanks before looking, so callers need not call Blank themselves.
  bool Take(char c) {
    Blank();
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // Skips no blanks, because Value has already done so. substr clamps at the end of the text, so
  // "tru" at the end compares unequal instead of reading past it.
  bool Word(std::string_view w) {
    if (s_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  // Reached through Take, so blanks before the opening quote are skipped. A raw control character
  // or text that ends before the closing quote returns nothing.
  std::optional<std::string> String() {
    if (!Take('"')) return std::nullopt;
    std::string out;
    while (at_ < s_.size()) {
      char c = s_[at_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= s_.size()) return std::nullopt;
      char e = s_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          // All four hex digits must be present before any is read.
          if (at_ + 4 > s_.size()) return std::nullopt;
          unsigned code = 0;
          for (int i = 0; i < 4; ++i) {
            char h = s_[at_++];
            code <<= 4;
            if (h >= '0' && h <= '9')
              code |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f')
              code |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
              code |= static_cast<unsigned>(h - 'A' + 10);
            else
              return std::nullopt;
          }
          // Kept as written: a policy's text needs no other code points here.
          if (code < 0x80) {
            out += static_cast<char>(code);
          } else {
            out += "\\u";
            out += std::string(s_.substr(at_ - 4, 4));
          }
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::optional<JsonValue> Value(int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    Blank();
    if (at_ >= s_.size()) return std::nullopt;
    JsonValue v;
    char c = s_[at_];
    if (c == '"') {
      std::optional<std::string> text = String();
      if (!text) return std::nullopt;
      v.kind = JsonValue::Kind::kString;
      v.text = std::move(*text);
    } else if (c == '[') {
      ++at_;
      v.kind = JsonValue::Kind::kArray;
      if (Take(']')) return v;
      do {
        std::optional<JsonValue> item = Value(depth + 1);
        if (!item) return std::nullopt;
        v.items.push_back(std::move(*item));
      } while (Take(','));
      if (!Take(']')) return std::nullopt;
    } else if (c == '{') {
      ++at_;
      v.kind = JsonValue::Kind::kObject;
      if (Take('}')) return v;
      do {
        std::optional<std::string> name = String();
        if (!name || !Take(':')) return std::nullopt;
        std::optional<JsonValue> member = Value(depth + 1);
        if (!member) return std::nullopt;
        v.members.push_back({std::move(*name), std::move(*member)});
      } while (Take(','));
      if (!Take('}')) return std::nullopt;
    } else if (Word("true") || Word("false")) {
      v.kind = JsonValue::Kind::kBool;
      v.text = c == 't' ? "true" : "false";
    } else if (Word("null")) {
      v.kind = JsonValue::Kind::kNull;
    } else {
      // Any run of these characters is kept as the number's text without further checks. Canonical
      // compares that text, so 1 and 1.0 count as different.
      size_t start = at_;
      while (at_ < s_.size() &&
             std::string_view("+-0123456789.eE").find(s_[at_]) != std::string_view::npos) {
        ++at_;
      }
      if (at_ == start) return std::nullopt;
      v.kind = JsonValue::Kind::kNumber;
      v.text = std::string(s_.substr(start, at_ - start));
    }
    return v;
  }

  std::string_view s_;
  size_t at_ = 0;
};

// One text for everything a service may write in another form: members
// sorted, a one-element array as its element, lists of strings as sets.
std::string Canonical(const JsonValue& v) {
  // Returns an empty string only for a kind not listed, which this switch never meets.
  switch (v.kind) {
    case JsonValue::Kind::kNull:
      return "null";
    case JsonValue::Kind::kBool:
    case JsonValue::Kind::kNumber:
      return v.text;
    case JsonValue::Kind::kString: {
      std::string out = "\"";
      for (char c : v.text)
        out += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
      return out + "\"";
    }
    case JsonValue::Kind::kArray: {
      // A one-element array collapses to its element, so ["s3:GetObject"] and "s3:GetObject"
      // compare equal.
      if (v.items.size() == 1) return Canonical(v.items[0]);
      std::vector<std::string> items;
      for (const JsonValue& i : v.items) items.push_back(Canonical(i));
      // Sorting and then removing duplicates makes ["b","a","a"] give ["a","b"].
      std::sort(items.begin(), items.end());
      items.erase(std::unique(items.begin(), items.end()), items.end());
      std::string out = "[";
      for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
      return out + "]";
    }
    case JsonValue::Kind::kObject: {
      std::map<std::string, std::string> members;
      // std::map orders members by name, and a repeated name keeps the last value read.
      for (const auto& [name, value] : v.members) members[name] = Canonical(value);
      std::string out = "{";
      bool first = true;
      for (const auto& [name, value] : members) {
        out += (first ? "\"" : ",\"") + name + "\":" + value;
        first = false;
      }
      return out + "}";
    }
  }
  return "";
}

// The statements of a policy by Sid (one without a Sid under its canonical text).
std::map<std::string, std::string> StatementsOf(const JsonValue& policy) {
  std::map<std::string, std::string> out;
  const JsonValue* statements = policy.Member("Statement");
  if (statements == nullptr) return out;
  // A Statement written as a lone object is treated as a one-element list.
  std::vector<JsonValue> list = statements->kind == JsonValue::Kind::kArray
                                    ? statements->items
                                    : std::vector<JsonValue>{*statements};
  for (const JsonValue& s : list) {
    const JsonValue* sid = s.Member("Sid");
    std::string text = Canonical(s);
    // Statements that share a Sid overwrite each other, so only the last one is kept. A statement
    // without a string Sid is keyed by its own canonical text, so it matches only an identical
    // statement.
    out[sid != nullptr && sid->kind == JsonValue::Kind::kString ? sid->text : text] = text;
  }
  return out;
}

}  // namespace

// Linear search that returns the first member with that name, or null when there is none.
const JsonValue* JsonValue::Member(std::string_view name) const {
  for (const auto& [n, v] : members) {
    if (n == name) return &v;
  }
  return nullptr;
}

std::optional<JsonValue> ParseJson(std::string_view text) {
  return Reader(text).Document();
}

// Reports in Sid order: first the written statements that are missing or differ, then the ones
// read back that were not written here. For example, with A and B written and B and C read, where
// B is unchanged, the result is "A: missing" then "C: not written here".
std::vector<std::string> PolicyDifferences(const JsonValue& written, const JsonValue& read) {
  std::vector<std::string> out;
  std::map<std::string, std::string> want = StatementsOf(written), got = StatementsOf(read);
  for (const auto& [sid, text] : want) {
    auto found = got.find(sid);
    if (found == got.end()) {
      out.push_back(sid + ": missing");
    } else if (found->second != text) {
      out.push_back(sid + ": differs");
    }
  }
  for (const auto& [sid, text] : got) {
    if (!want.count(sid)) out.push_back(sid + ": not written here");
  }
  return out;
}

}  // namespace kestrune::admin
