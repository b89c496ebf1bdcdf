// Pure text helpers shared by every layer. Text is UTF-8 in std::string.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::text {

// The first `count` characters (code points, not bytes) of a UTF-8 text.
std::string Utf8Prefix(std::string_view s, size_t count);

bool IsValidUtf8(std::string_view s);
// Each byte read as a Windows-1252 character, written as UTF-8.
std::string Windows1252ToUtf8(std::string_view s);

// Blanks and control characters (<= 0x20) removed at both ends.
std::string Trim(std::string_view s);
std::string TrimRight(std::string_view s);
std::string ToUpperAscii(std::string_view s);
std::string ToLowerAscii(std::string_view s);
bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b);
bool Contains(std::string_view haystack, std::string_view needle);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);
// ReplaceAll with the search ignoring ASCII letter case.
std::string ReplaceAllIgnoreCase(std::string_view s, std::string_view from, std::string_view to);

// Lines of a text file: a line ends at CR LF, a lone CR or a lone LF, and the
// text ends at its first NUL byte. A final line end adds no empty line.
std::vector<std::string> SplitLines(std::string_view s);

// "%.Nd": at least `width` digits, zero-padded, with a leading minus sign.
std::string ZeroPad(long long value, int width);

}  // namespace kestrune::text
