/*
 * Reads profile text into a flat list of section, key and value entries in file order, so Find's
 * linear scan returns the first match. Load turns a missing or unreadable file into an empty
 * profile. WithIniValues edits the raw text rather than the parsed entries, so every byte it does
 * not change survives, comments and line ends included.
 */
#include "platform/ini.h"

#include "platform/error.h"
#include "platform/files.h"
#include "platform/text.h"

namespace kestrune {

namespace {

constexpr size_t kMaxValueLength = 2047;  // the profile service's 2048-byte buffer

// Strips one pair only when both ends hold the same quote character: a value with double quotes at
// both ends loses them, while a mixed pair or a lone quote stays as it is.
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
  // Duplicates are all kept in file order; Find returns the first.
  for (const std::string& raw : text::SplitLines(textual)) {
    std::string line = text::Trim(raw);
    if (line.empty() || line[0] == ';') continue;
    // A head without ']' takes the rest of the line as its name, so "[Main" names section Main.
    if (line[0] == '[') {
      size_t close = line.find(']');
      section =
          text::Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      in_section = true;
      continue;
    }
    size_t eq = line.find('=');
    // Key lines before the first head, and lines without '=', are dropped.
    if (!in_section || eq == std::string::npos) continue;
    std::string value = Unquote(text::Trim(line.substr(eq + 1)));
    // Longer values are shortened with text::Utf8Prefix rather than rejected.
    if (value.size() > kMaxValueLength) value = text::Utf8Prefix(value, kMaxValueLength);
    // The key is the text before the first '=', trimmed, so "a = b = c" gives key a and value "b =
    // c".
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

std::string WithIniValues(std::string_view contents, std::string_view section,
                          const std::vector<std::pair<std::string, std::string>>& values) {
  // CR LF when the text has any CR LF or no LF at all: "a=1\nb=2\n" gives "\n", and an empty text
  // gives CR LF.
  std::string eol = contents.find("\r\n") != std::string_view::npos ||
                            contents.find('\n') == std::string_view::npos
                        ? "\r\n"
                        : "\n";
  // The file as lines, each with its own line end.
  std::vector<std::string> lines;
  // Each line keeps its own ending, so joining the lines gives back contents exactly; a last line
  // without LF is kept as it is.
  for (size_t start = 0; start < contents.size();) {
    size_t end = contents.find('\n', start);
    end = end == std::string_view::npos ? contents.size() : end + 1;
    lines.emplace_back(contents.substr(start, end - start));
    start = end;
  }
  std::vector<bool> done(values.size(), false);
  std::string current;
  size_t first_head = std::string::npos;  // the line after the section's first head
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = text::Trim(lines[i]);
    if (!line.empty() && line[0] == '[') {
      size_t close = line.find(']');
      current =
          text::Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      // Only the first head of the section is an insertion point, but keys under a repeated head
      // are still replaced.
      if (first_head == std::string::npos && text::EqualsIgnoreCaseAscii(current, section))
        first_head = i + 1;
      continue;
    }
    // eq is found in the untrimmed line, so the text up to '=', spacing included, is kept.
    size_t eq = lines[i].find('=');
    if (line.empty() || line[0] == ';' || eq == std::string::npos ||
        !text::EqualsIgnoreCaseAscii(current, section)) {
      continue;
    }
    std::string key = text::Trim(lines[i].substr(0, eq));
    for (size_t v = 0; v < values.size(); ++v) {
      if (done[v] || !text::EqualsIgnoreCaseAscii(key, values[v].first)) continue;
      // Everything from '=' to the line end gives way to the new value: "Key = old\r\n" with value
      // new becomes "Key =new\r\n", and blanks around the old value go too.
      size_t ending = lines[i].find_last_not_of("\r\n") + 1;
      lines[i] = lines[i].substr(0, eq + 1) + values[v].second + lines[i].substr(ending);
      // done lets only the first line with a key change, matching Find's first-match rule.
      done[v] = true;
    }
  }
  std::string added;
  for (size_t v = 0; v < values.size(); ++v) {
    if (!done[v]) added += values[v].first + "=" + values[v].second + eol;
  }
  if (!added.empty()) {
    if (first_head != std::string::npos) {
      // A head that ends the file without a line end gets one first.
      if (first_head == lines.size() && !text::EndsWith(lines.back(), "\n")) lines.back() += eol;
      // New keys go in as one piece right after the head, in the order of values.
      lines.insert(lines.begin() + static_cast<long>(first_head), added);
    } else {
      if (!lines.empty() && !text::EndsWith(lines.back(), "\n")) lines.back() += eol;
      // The section name is written as given, without trimming.
      lines.push_back("[" + std::string(section) + "]" + eol + added);
    }
  }
  std::string out;
  for (const std::string& l : lines) out += l;
  return out;
}

// A found empty value comes back empty; only a missing key gives the default.
std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view default_value) const {
  std::optional<std::string> v = Find(section, key);
  return v ? *v : std::string(default_value);
}

}  // namespace kestrune
