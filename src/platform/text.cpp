/*
 * Provides byte-level helpers for UTF-8 strings: length and validity checks, Windows-1252
 * conversion, trimming, ASCII case handling, search and replace, line splitting and zero padding.
 * Case handling only touches ASCII letters, so multi-byte sequences pass through unchanged.
 */
#include "platform/text.h"

#include <algorithm>
#include <cctype>

namespace kestrune::text {

namespace {

// Length of the UTF-8 sequence that starts with `lead`, or 0 when it is no lead byte.
size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 would exceed U+10FFFF.
  // Continuation bytes and 0xF8 and above give 0.
  if ((lead & 0xE0) == 0xC0) return lead >= 0xC2 ? 2 : 0;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return lead <= 0xF4 ? 4 : 0;
  return 0;
}

// Every byte up to the space counts as blank, so tab, CR, LF and NUL are trimmed. UTF-8 multi-byte
// bytes are all above 0x20 and are never trimmed.
bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 0x20; }

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

// Walks by lead bytes only and never returns more than the input. Example: "né!" with count 2
// yields "né", which is 3 bytes.
std::string Utf8Prefix(std::string_view s, size_t count) {
  size_t pos = 0;
  for (size_t n = 0; n < count && pos < s.size(); ++n) {
    size_t len = SequenceLength(static_cast<unsigned char>(s[pos]));
    pos += len == 0 ? 1 : len;  // a stray byte counts as one character
  }
  return std::string(s.substr(0, std::min(pos, s.size())));
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto lead = static_cast<unsigned char>(s[i]);
    size_t len = SequenceLength(lead);
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    // E0 followed by a byte below A0 is an overlong form, and ED followed by A0 or above encodes a
    // UTF-16 surrogate. Likewise, F0 below 90 is overlong and F4 at 90 or above exceeds U+10FFFF.
    if (len == 3) {
      auto second = static_cast<unsigned char>(s[i + 1]);
      if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0)) return false;
    }
    if (len == 4) {
      auto second = static_cast<unsigned char>(s[i + 1]);
      if ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second >= 0x90)) return false;
    }
    i += len;
  }
  return true;
}

std::string Windows1252ToUtf8(std::string_view s) {
  // 0x80..0x9F differ from Latin-1; the five undefined positions map to themselves.
  static const char16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(s.size() * 2);
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    // Bytes 0xA0 to 0xFF equal their Latin-1 code points, and every result is below U+10000, so at
    // most three bytes are written. For example, 0xE9 becomes C3 A9.
    char32_t cp = b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : b;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlankOrControl(s[b])) ++b;
  while (e > b && IsBlankOrControl(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string TrimRight(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && IsBlankOrControl(s[e - 1])) --e;
  return std::string(s.substr(0, e));
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), UpperAscii);
  return out;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), LowerAscii);
  return out;
}

bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return UpperAscii(x) == UpperAscii(y);
         });
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  // Searching resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again: ReplaceAll("aa", "a", "aa") gives "aaaa".
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

std::string ReplaceAllIgnoreCase(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  // Matches are found in an uppercased copy but copied from the original. This works because ASCII
  // uppercasing keeps every byte in place, and text outside the matches keeps its case.
  std::string upper = ToUpperAscii(s);
  std::string needle = ToUpperAscii(from);
  std::string out;
  size_t start = 0;
  for (size_t pos = upper.find(needle); pos != std::string::npos;
       pos = upper.find(needle, start)) {
    out.append(s.substr(start, pos - start));
    out.append(to);
    start = pos + needle.size();
  }
  out.append(s.substr(start));
  return out;
}

std::vector<std::string> SplitLines(std::string_view s) {
  size_t nul = s.find('\0');
  if (nul != std::string_view::npos) s = s.substr(0, nul);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') {
      lines.emplace_back(s.substr(start, i - start));
      // CR LF counts as one line end, so "a\r\n\nb" gives "a", "" and "b".
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < s.size()) lines.emplace_back(s.substr(start));
  return lines;
}

std::string ZeroPad(long long value, int width) {
  // Example: ZeroPad(-7, 3) pads "7" to "007" and returns "-007".
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (static_cast<int>(digits.size()) < width) {
    digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
  }
  return value < 0 ? "-" + digits : digits;
}

}  // namespace kestrune::text
