// A Windows profile (INI) file with the lookup rules of GetPrivateProfileString:
// section and key names match ignoring ASCII letter case and surrounding
// blanks; a value is the text after the first "=", trimmed, and loses one
// enclosing pair of double or single quotation marks; at most 2047
// characters of it arrive. The first matching key wins. A file
// that is not valid UTF-8 is read as Windows-1252, so a file copied from a
// Windows installation (ñ as the byte 0xF1) still matches.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune {

class IniFile {
 public:
  // A missing or unreadable file gives an empty profile: every lookup
  // returns its default, as the profile service does.
  static IniFile Load(const std::string& path);
  static IniFile Parse(std::string_view contents);

  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view default_value) const;
  std::optional<std::string> Find(std::string_view section, std::string_view key) const;

 private:
  struct Entry {
    std::string section, key, value;
  };
  std::vector<Entry> entries_;
};

// `contents` with `values` set in `section`, every other byte kept: the
// value of the key that a lookup finds (its first line in that section) is
// replaced; a key the section lacks goes right after the section's head; a
// missing section is added at the end. Lines that the edit adds end as the
// file's lines do (CR LF when it has none).
std::string WithIniValues(std::string_view contents, std::string_view section,
                          const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace kestrune
