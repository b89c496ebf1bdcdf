// The write-back of one host setting: the value attribute of exactly one
// element, found by reading the markup, every other byte of the file kept.
#include <optional>
#include <vector>

#include "localfiles/settings.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/xml.h"

namespace kestrune {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text of an attribute value with the predefined and numeric entities
// decoded; nothing when an entity is not one of those.
std::optional<std::string> DecodeEntities(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    size_t end = raw.find(';', i);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view name = raw.substr(i + 1, end - i - 1);
    static const std::pair<std::string_view, char> kNamed[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    bool done = false;
    for (auto& [n, c] : kNamed) {
      if (name == n) {
        out += c;
        done = true;
      }
    }
    if (!done && name.size() > 1 && name[0] == '#') {
      bool hex = name[1] == 'x';
      std::string digits(name.substr(hex ? 2 : 1));
      if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos ||
          digits.size() > 6) {
        return std::nullopt;
      }
      unsigned long code = std::stoul(digits, nullptr, hex ? 16 : 10);
      // Only what the comparison needs: anything beyond ASCII stays unequal.
      out += code < 0x80 ? static_cast<char>(code) : '\x01';
      done = true;
    }
    if (!done) return std::nullopt;
    i = end;
  }
  return out;
}

std::string LocalName(const std::string& name) {
  size_t colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

struct Attribute {
  std::string name;
  size_t begin = 0, end = 0;  // the value's bytes, between the quotes
  char quote = '"';
};

// Reads the tag that starts at `at` ('<' then a name): its name, attributes
// and whether it closes itself; `at` moves past its '>'. False when it is
// not well formed.
bool ReadStartTag(std::string_view s, size_t& at, std::string& name, std::vector<Attribute>& attributes,
                  bool& self_closing) {
  size_t i = at + 1;
  size_t start = i;
  while (i < s.size() && !IsSpace(s[i]) && s[i] != '>' && s[i] != '/') ++i;
  name = std::string(s.substr(start, i - start));
  if (name.empty()) return false;
  attributes.clear();
  self_closing = false;
  for (;;) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size()) return false;
    if (s[i] == '>') break;
    if (s[i] == '/') {
      if (i + 1 >= s.size() || s[i + 1] != '>') return false;
      self_closing = true;
      ++i;
      break;
    }
    size_t name_start = i;
    while (i < s.size() && !IsSpace(s[i]) && s[i] != '=' && s[i] != '>' && s[i] != '/') ++i;
    Attribute a;
    a.name = std::string(s.substr(name_start, i - name_start));
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (a.name.empty() || i >= s.size() || s[i] != '=') return false;
    ++i;
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) return false;
    a.quote = s[i];
    a.begin = ++i;
    size_t close = s.find(a.quote, i);
    if (close == std::string_view::npos || s.substr(i, close - i).find('<') != std::string_view::npos) {
      return false;
    }
    a.end = close;
    i = close + 1;
    attributes.push_back(std::move(a));
  }
  at = i + 1;
  return true;
}

std::string Escape(std::string_view value, char quote) {
  std::string out;
  for (char c : value) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == quote) {
      out += quote == '"' ? "&quot;" : "&apos;";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

SettingEdit EditAppSetting(std::string_view s, std::string_view section, std::string_view key,
                           std::string_view value) {
  SettingEdit result;
  std::vector<std::string> open;  // the names of the elements around the scan
  bool section_seen = false;
  int section_depth = -1;  // depth of the children of the section being scanned
  std::optional<Attribute> target;
  size_t i = 0;
  auto unsafe = [&](const std::string& why) {
    result.problem = why;
    return result;
  };
  while ((i = s.find('<', i)) != std::string_view::npos) {
    std::string_view rest = s.substr(i);
    if (text::StartsWith(rest, "<!--")) {
      size_t end = s.find("-->", i + 4);
      if (end == std::string_view::npos) return unsafe("a comment does not end");
      i = end + 3;
    } else if (text::StartsWith(rest, "<![CDATA[")) {
      size_t end = s.find("]]>", i + 9);
      if (end == std::string_view::npos) return unsafe("a CDATA section does not end");
      i = end + 3;
    } else if (text::StartsWith(rest, "<?")) {
      size_t end = s.find("?>", i + 2);
      if (end == std::string_view::npos) return unsafe("a processing instruction does not end");
      i = end + 2;
    } else if (text::StartsWith(rest, "<!")) {
      size_t end = s.find('>', i);
      // Declarations of its own could give the markup another meaning.
      if (end == std::string_view::npos || s.substr(i, end - i).find('[') != std::string_view::npos) {
        return unsafe("it declares a document type with declarations of its own");
      }
      i = end + 1;
    } else if (text::StartsWith(rest, "</")) {
      size_t end = s.find('>', i);
      if (end == std::string_view::npos) return unsafe("an end tag does not end");
      std::string name = text::Trim(s.substr(i + 2, end - i - 2));
      if (open.empty() || open.back() != name) return unsafe("its elements do not nest");
      open.pop_back();
      if (static_cast<int>(open.size()) < section_depth) section_depth = -1;
      i = end + 1;
    } else {
      std::string name;
      std::vector<Attribute> attributes;
      bool self_closing = false;
      if (!ReadStartTag(s, i, name, attributes, self_closing)) return unsafe("a start tag is not well formed");
      int depth = static_cast<int>(open.size());
      // The reader's walk: the first child of the document element named
      // as the section, then that element's children.
      if (depth == 1 && !section_seen && (name == section || LocalName(name) == section)) {
        section_seen = true;
        if (!self_closing) section_depth = 2;
      } else if (depth == section_depth) {
        std::optional<Attribute> key_attr, value_attr;
        for (const Attribute& a : attributes) {
          if (a.name == "key") key_attr = a;
          if (a.name == "value") value_attr = a;
        }
        std::optional<std::string> k =
            key_attr ? DecodeEntities(s.substr(key_attr->begin, key_attr->end - key_attr->begin)) : std::nullopt;
        if (k && *k == key) {
          if (!value_attr) return unsafe("its element of key '" + std::string(key) + "' has no value");
          target = value_attr;  // the last one wins, as when it is read
        }
      }
      if (!self_closing) open.push_back(name);
    }
  }
  if (!open.empty()) return unsafe("its elements are not all closed");
  if (!target) {
    return unsafe("it has no element of key '" + std::string(key) + "' in " + std::string(section));
  }
  result.text = std::string(s.substr(0, target->begin)) + Escape(value, target->quote) +
                std::string(s.substr(target->end));
  return result;
}

std::string edita_linea(const std::string& file, const std::string& key, const std::string& value) {
  std::string original = files::ReadWholeFile(file);
  SettingEdit edit = EditAppSetting(original, "appSettings", key, value);
  if (!edit.problem.empty()) return edit.problem;
  // The edited document must read back as the program reads it, or the
  // host application could no longer start: then the file stays as it was.
  try {
    XmlDocument doc = XmlDocument::LoadString(edit.text);
    if (ReadAppSettingFrom(doc, "appSettings", key) != value) return "the edit would not read back";
  } catch (const Error& e) {
    return std::string("the edited file would not parse: ") + e.what();
  }
  files::ReplaceFileContents(file, edit.text);
  return "";
}

}  // namespace kestrune
