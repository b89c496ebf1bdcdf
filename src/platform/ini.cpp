#include "platform/ini.h"

#include "platform/error.h"
#include "platform/files.h"
#include "platform/text.h"

namespace kestrune {

namespace {

constexpr size_t kMaxValueLength = 2047;  // the profile service's 2048-byte buffer

std::string Unquote(std::string value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

IniFile IniFile::Load(const std::string& path) {
  if (!files::FileExists(path)) return IniFile();
  try {
    return Parse(files::ReadWholeFile(path));
  } catch (const Error&) {
    return IniFile();
  }
}

IniFile IniFile::Parse(std::string_view contents) {
  // A byte order mark first: it is no part of the text, in either reading.
  if (text::StartsWith(contents, "\xEF\xBB\xBF")) contents.remove_prefix(3);
  std::string textual =
      text::IsValidUtf8(contents) ? std::string(contents) : text::Windows1252ToUtf8(contents);
  IniFile ini;
  std::string section;
  bool in_section = false;
  for (const std::string& raw : text::SplitLines(textual)) {
    std::string line = text::Trim(raw);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      section =
          text::Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      in_section = true;
      continue;
    }
    size_t eq = line.find('=');
    if (!in_section || eq == std::string::npos) continue;
    std::string value = Unquote(text::Trim(line.substr(eq + 1)));
    if (value.size() > kMaxValueLength) value = text::Utf8Prefix(value, kMaxValueLength);
    ini.entries_.push_back({section, text::Trim(line.substr(0, eq)), value});
  }
  return ini;
}

std::optional<std::string> IniFile::Find(std::string_view section, std::string_view key) const {
  std::string want_section = text::Trim(section);
  std::string want_key = text::Trim(key);
  for (const Entry& e : entries_) {
    if (text::EqualsIgnoreCaseAscii(e.section, want_section) &&
        text::EqualsIgnoreCaseAscii(e.key, want_key)) {
      return e.value;
    }
  }
  return std::nullopt;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view default_value) const {
  std::optional<std::string> v = Find(section, key);
  return v ? *v : std::string(default_value);
}

}  // namespace kestrune
