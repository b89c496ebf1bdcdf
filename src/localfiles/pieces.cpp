#include "localfiles/pieces.h"

#include <algorithm>
#include <tuple>

#include "platform/text.h"

namespace kestrune {

namespace {

constexpr std::string_view kMarker = "BACKUP-";
constexpr std::string_view kRecordHeader = "kestrune piece set ";
constexpr std::string_view kRecordEnd = "end";

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An index of three or more digits, from 1; nothing when it does not fit.
std::optional<uint32_t> ParseIndex(std::string_view s) {
  if (s.size() < 3 || !AllDigits(s)) return std::nullopt;
  std::string_view significant = s.substr(std::min(s.find_first_not_of('0'), s.size()));
  if (significant.empty() || significant.size() > 9) return std::nullopt;
  return static_cast<uint32_t>(std::stoul(std::string(significant)));
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return text::EqualsIgnoreCaseAscii(a, b);
}

}  // namespace

std::optional<PieceName> ParsePieceName(std::string_view name) {
  size_t marker = name.rfind(kMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  size_t digits_start = marker + kMarker.size();
  size_t digits_end = digits_start;
  while (digits_end < name.size() && name[digits_end] >= '0' && name[digits_end] <= '9')
    ++digits_end;
  std::string_view digits = name.substr(digits_start, digits_end - digits_start);
  if (digits.empty()) return std::nullopt;
  std::string_view significant =
      digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
  if (significant.size() > 15) return std::nullopt;

  PieceName piece;
  piece.base = std::string(name.substr(0, digits_end));
  piece.number = significant.empty() ? 0 : std::stoll(std::string(significant));
  std::string_view rest = name.substr(digits_end);
  if (!rest.empty() && rest[0] == '_') {
    // "_NNN.LZX"
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos || !EqualsNoCase(rest.substr(dot), ".LZX"))
      return std::nullopt;
    std::optional<uint32_t> index = ParseIndex(rest.substr(1, dot - 1));
    if (!index) return std::nullopt;
    piece.kind = PieceName::kPart;
    piece.index = *index;
    return piece;
  }
  if (EqualsNoCase(rest, ".exe")) {
    piece.kind = PieceName::kStub;
    return piece;
  }
  for (std::string_view middle : {".7z.", ".exe."}) {
    if (rest.size() > middle.size() && EqualsNoCase(rest.substr(0, middle.size()), middle)) {
      std::optional<uint32_t> index = ParseIndex(rest.substr(middle.size()));
      if (!index) return std::nullopt;
      piece.kind = PieceName::kVolume;
      piece.index = *index;
      return piece;
    }
  }
  return std::nullopt;
}

bool PieceOrderLess(std::string_view a, std::string_view b) {
  std::optional<PieceName> pa = ParsePieceName(a), pb = ParsePieceName(b);
  if (pa && pb) {
    auto key = [](const PieceName& p) {
      return std::make_tuple(p.number, p.kind != PieceName::kStub, p.index);
    };
    if (key(*pa) != key(*pb)) return key(*pa) < key(*pb);
    return a < b;
  }
  if (pa || pb) return pa.has_value();
  return a < b;
}

std::string SetRecordName(const std::string& base) {
  return base + ".set";
}

std::string SetRecordText(const PieceSet& set) {
  std::string out = std::string(kRecordHeader) + set.base + "\r\n";
  for (const Piece& p : set.pieces) {
    out += p.name + " " + std::to_string(p.size) + " " + p.md5 + "\r\n";
  }
  out += std::string(kRecordEnd) + "\r\n";
  return out;
}

std::optional<PieceSet> ParseSetRecord(std::string_view record) {
  std::vector<std::string> lines = text::SplitLines(record);
  if (lines.size() < 3 || !text::StartsWith(lines.front(), kRecordHeader) ||
      lines.back() != kRecordEnd) {
    return std::nullopt;
  }
  PieceSet set;
  set.base = lines.front().substr(kRecordHeader.size());
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    size_t first = line.find(' ');
    size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos) return std::nullopt;
    Piece p;
    p.name = line.substr(0, first);
    std::string size = line.substr(first + 1, second - first - 1);
    p.md5 = line.substr(second + 1);
    std::optional<PieceName> name = ParsePieceName(p.name);
    bool hex =
        p.md5.size() == 32 && p.md5.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!name || name->base != set.base || !AllDigits(size) || size.size() > 19 || !hex) {
      return std::nullopt;
    }
    p.size = std::stoull(size);
    set.pieces.push_back(std::move(p));
  }
  return set;
}

}  // namespace kestrune
