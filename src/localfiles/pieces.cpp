/*
 * Builds and parses the names of a backup's pieces and of the notes kept beside a set, and writes
 * and reads the set's record text. ParsePieceName is the basis: the other name parsers call it,
 * often checking a base by parsing base + ".exe" and requiring the same base back. PieceOrderLess
 * orders names by the parsed number, kind and index. SetRecordText writes the current form with
 * CRLF lines and a closing "end" line. ParseSetRecord reads that form and the first form, refusing
 * records that are not whole lines or that name pieces of another base.
 */
#include "localfiles/pieces.h"

#include <algorithm>
#include <tuple>

#include "platform/text.h"

namespace kestrune {

namespace {

// The base runs to the end of the digits that follow the last occurrence of this text.
constexpr std::string_view kMarker = "BACKUP-";
// Prefix of the first form's header line; the set's base follows it on the same line.
constexpr std::string_view kFirstRecordHeader = "kestrune piece set ";
constexpr std::string_view kRecordHeader = "kestrune set 2";
constexpr std::string_view kRecordEnd = "end";

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An index of three or more digits, from 1; nothing when it does not fit.
std::optional<uint32_t> ParseIndex(std::string_view s) {
  if (s.size() < 3 || !AllDigits(s)) return std::nullopt;
  // Leading zeros are dropped before the length test. "0012" gives 12; "000" leaves nothing and is
  // refused, since indexes start at 1; "12" has too few digits.
  std::string_view significant = s.substr(std::min(s.find_first_not_of('0'), s.size()));
  // Nine significant digits always fit uint32_t, so the stoul result survives the cast.
  if (significant.empty() || significant.size() > 9) return std::nullopt;
  return static_cast<uint32_t>(std::stoul(std::string(significant)));
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return text::EqualsIgnoreCaseAscii(a, b);
}

}  // namespace

std::optional<PieceName> ParsePieceName(std::string_view name) {
  // rfind takes the last marker, so a prefix that itself contains "BACKUP-" still yields the final
  // number.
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
  // Fifteen significant digits always fit int64_t for stoll. An all-zero number is allowed and
  // gives 0.
  if (significant.size() > 15) return std::nullopt;

  PieceName piece;
  // The base keeps everything up to the end of the digits, prefix and leading zeros included.
  // "QX7BACKUP-00012_001.LZX" gives base "QX7BACKUP-00012", number 12, part index 1.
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
  if (EqualsNoCase(rest, ".key")) {
    piece.kind = PieceName::kKey;
    return piece;
  }
  // The size test requires something after the middle, so "X.7z." alone is refused. ParseIndex
  // then needs three or more digits: "X.exe.001" is volume 1.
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
      // Stub 0, parts and volumes 1, key 2, so within one number the stub leads and the key file
      // comes last.
      int rank = p.kind == PieceName::kStub ? 0 : p.kind == PieceName::kKey ? 2 : 1;
      return std::make_tuple(p.number, rank, p.index);
    };
    if (key(*pa) != key(*pb)) return key(*pa) < key(*pb);
    // Equal keys, as for "X.7z.001" and "X.exe.001", fall back to the raw names, keeping the order
    // strict and repeatable.
    return a < b;
  }
  // Exactly one of the two parses here, and it sorts before the other.
  if (pa || pb) return pa.has_value();
  return a < b;
}

std::string SetRecordName(const std::string& base) {
  return base + ".set";
}

std::optional<std::string> ParseRecordName(std::string_view name) {
  if (!text::EndsWith(name, ".set")) return std::nullopt;
  // 4 is the length of ".set". The base passes only when it ends right after its digits:
  // "QX7BACKUP-00012x.set" leads to "QX7BACKUP-00012x.exe", whose rest "x.exe" matches no suffix.
  std::string base(name.substr(0, name.size() - 4));
  std::optional<PieceName> p = ParsePieceName(base + ".exe");
  if (!p || p->base != base) return std::nullopt;
  return base;
}

std::string KeyFileName(const std::string& base) {
  return base + ".key";
}

// Returns a pointer into set.pieces, valid only while that set lives unchanged; the first key
// piece wins.
const Piece* KeyFileOf(const PieceSet& set) {
  for (const Piece& p : set.pieces) {
    std::optional<PieceName> n = ParsePieceName(p.name);
    if (n && n->kind == PieceName::kKey) return &p;
  }
  return nullptr;
}

std::vector<Piece> ArchivePieces(const PieceSet& set) {
  std::vector<Piece> out;
  for (const Piece& p : set.pieces) {
    std::optional<PieceName> n = ParsePieceName(p.name);
    // Names that do not parse as pieces are kept as well; only key pieces are dropped.
    if (!n || n->kind != PieceName::kKey) out.push_back(p);
  }
  return out;
}

std::string VerificationName(const std::string& base, bool passed) {
  return base + (passed ? ".verified" : ".verify-failed");
}

std::optional<VerificationNote> ParseVerificationName(std::string_view name) {
  for (bool passed : {true, false}) {
    // The suffix comes from VerificationName with an empty base, so the two functions stay in
    // step. A name whose suffix matches but whose base is invalid returns nothing rather than
    // trying the other suffix.
    std::string suffix = VerificationName("", passed);
    if (!text::EndsWith(name, suffix)) continue;
    std::string base(name.substr(0, name.size() - suffix.size()));
    if (!ParseRecordName(base + ".set")) return std::nullopt;
    return VerificationNote{base, passed};
  }
  return std::nullopt;
}

std::string AcceptanceName(const std::string& base) {
  return base + ".accepted";
}

std::optional<std::string> ParseAcceptanceName(std::string_view name) {
  if (!text::EndsWith(name, ".accepted")) return std::nullopt;
  // 9 is the length of ".accepted".
  std::string base(name.substr(0, name.size() - 9));
  if (!ParseRecordName(base + ".set")) return std::nullopt;
  return base;
}

std::string SetRecordText(const PieceSet& set) {
  std::string out = std::string(kRecordHeader) + "\r\n";
  out += "base " + set.base + "\r\n";
  // Empty fields are written as "-", so each line keeps a fixed number of blank-separated fields
  // for the reader.
  auto or_dash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
  for (const Piece& p : set.pieces) {
    out += "piece " + p.name + " " + std::to_string(p.size) + " " + or_dash(p.md5) + " " +
           or_dash(p.sha256) + "\r\n";
  }
  for (const ArchivedFile& f : set.files) {
    // The name goes last so that names with blanks survive; the reader takes everything after the
    // second blank.
    out +=
        "file " + std::to_string(f.size) + " " + std::to_string(f.modified) + " " + f.name + "\r\n";
  }
  for (const std::string& key : set.recipients) out += "recipient " + key + "\r\n";
  for (const FileFigures& f : set.figures) {
    out += "sample " + std::to_string(f.ratio_permille) + " " + or_dash(f.header_class) + " " +
           or_dash(f.header_hash) + " " + f.name + "\r\n";
  }
  // The line appears only when there is a flag, and the reader leaves the flag empty when the line
  // is absent.
  if (!set.flag.empty()) out += "flag " + set.flag + "\r\n";
  for (const std::string& line : set.ledger_block) out += "ledger " + line + "\r\n";
  out += std::string(kRecordEnd) + "\r\n";
  return out;
}

namespace {

bool IsHex(const std::string& s, size_t digits) {
  // Upper-case hex is refused, so digests must be stored lower-case.
  return s.size() == digits && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// "NAME SIZE MD5[ SHA256]" of a piece of `base`; nothing when malformed. In
// the current form an unknown digest is written "-".
std::optional<Piece> ParsePieceLine(const std::string& line, const std::string& base,
                                    bool first_form) {
  std::vector<std::string> fields;
  // Splits at every single blank, so two blanks in a row make an empty field and the field count
  // no longer matches.
  for (size_t start = 0;;) {
    size_t blank = line.find(' ', start);
    fields.push_back(
        line.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  if (fields.size() != (first_form ? 3u : 4u)) return std::nullopt;
  Piece p;
  p.name = fields[0];
  std::optional<PieceName> name = ParsePieceName(p.name);
  // The name must be a piece of this record's base. A size of at most 19 digits always fits
  // uint64_t for stoull.
  if (!name || name->base != base || !AllDigits(fields[1]) || fields[1].size() > 19)
    return std::nullopt;
  p.size = std::stoull(fields[1]);
  // The first form always carries an MD5. The current form may write "-" for either digest, which
  // leaves it empty.
  if (first_form || fields[2] != "-") {
    if (!IsHex(fields[2], 32)) return std::nullopt;
    p.md5 = fields[2];
  }
  if (!first_form && fields[3] != "-") {
    if (!IsHex(fields[3], 64)) return std::nullopt;
    p.sha256 = fields[3];
  }
  return p;
}

std::optional<PieceSet> ParseFirstForm(const std::vector<std::string>& lines) {
  PieceSet set;
  // The base is whatever follows the header. It is checked only through the piece lines, each of
  // which must name a piece of it.
  set.base = lines.front().substr(kFirstRecordHeader.size());
  // Every line between the header and "end" must be a piece line; any other line fails the record.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    std::optional<Piece> p = ParsePieceLine(lines[i], set.base, true);
    if (!p) return std::nullopt;
    set.pieces.push_back(std::move(*p));
  }
  return set;
}

}  // namespace

std::optional<PieceSet> ParseSetRecord(std::string_view record) {
  // Only whole lines count: a record cut inside its end line is no record.
  if (!text::EndsWith(record, "\r\n")) return std::nullopt;
  std::vector<std::string> lines = text::SplitLines(record);
  // At least a header, one more line and "end". A last line other than "end" means the record was
  // cut short.
  if (lines.size() < 3 || lines.back() != kRecordEnd) return std::nullopt;
  if (text::StartsWith(lines.front(), kFirstRecordHeader)) return ParseFirstForm(lines);
  if (lines.front() != kRecordHeader || !text::StartsWith(lines[1], "base ")) return std::nullopt;
  PieceSet set;
  set.base = lines[1].substr(5);
  // The same base check as ParseRecordName: base + ".exe" must parse back to exactly this base.
  std::optional<PieceName> base = ParsePieceName(set.base + ".exe");
  if (!base || base->base != set.base) return std::nullopt;
  for (size_t i = 2; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (text::StartsWith(line, "piece ")) {
      std::optional<Piece> p = ParsePieceLine(line.substr(6), set.base, false);
      if (!p) return std::nullopt;
      set.pieces.push_back(std::move(*p));
    } else if (text::StartsWith(line, "recipient ")) {
      set.recipients.push_back(line.substr(10));
    } else if (text::StartsWith(line, "ledger ")) {
      set.ledger_block.push_back(line.substr(7));
    } else if (text::StartsWith(line, "sample ")) {
      // "sample RATIO CLASS HASH NAME": the name last, blanks and all.
      std::vector<std::string> f;
      size_t at = 7;
      // Reads the ratio, class and hash fields, leaving at just past the third blank, where the
      // name starts. "sample 412 - 1a2b3c4d my file.doc" gives ratio 412, no class, hash
      // "1a2b3c4d" and name "my file.doc".
      for (int i = 0; i < 3 && at != std::string::npos; ++i) {
        size_t blank = line.find(' ', at);
        f.push_back(line.substr(at, blank == std::string::npos ? std::string::npos : blank - at));
        at = blank == std::string::npos ? blank : blank + 1;
      }
      // The name must be non-empty, and a ratio of at most five digits always fits stoi.
      if (f.size() != 3 || at == std::string::npos || at >= line.size() || !AllDigits(f[0]) ||
          f[0].size() > 5) {
        return std::nullopt;
      }
      // "-" reads back as an empty field, undoing or_dash in SetRecordText.
      auto dash = [](const std::string& s) { return s == "-" ? std::string() : s; };
      set.figures.push_back({line.substr(at), std::stoi(f[0]), dash(f[1]), dash(f[2])});
    } else if (text::StartsWith(line, "flag ")) {
      set.flag = line.substr(5);
    } else if (text::StartsWith(line, "file ")) {
      // "file SIZE MODIFIED NAME": the name last, blanks and all.
      size_t a = line.find(' ', 5);
      size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
      if (b == std::string::npos) return std::nullopt;
      std::string size = line.substr(5, a - 5), modified = line.substr(a + 1, b - a - 1);
      // The time may start with a minus: "file 1024 -5 a b.txt" gives size 1024, modified -5 and
      // name "a b.txt". substr(negative) skips the sign when present.
      bool negative = !modified.empty() && modified[0] == '-';
      // b + 1 < line.size() requires a non-empty name after the second blank.
      if (!AllDigits(size) || size.size() > 19 || !AllDigits(modified.substr(negative)) ||
          modified.size() > 19 || b + 1 >= line.size()) {
        return std::nullopt;
      }
      set.files.push_back({line.substr(b + 1), std::stoull(size), std::stoll(modified)});
    }
    // Other lines are facts this version does not use.
  }
  return set;
}

}  // namespace kestrune
