#include "catalogue/listing.h"

#include <algorithm>
#include <map>
#include <set>

#include "localfiles/pieces.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/xml.h"

namespace kestrune {

// With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole key comes back.
std::string KeyName(const std::string& key) {
  return key.substr(key.rfind('/') + 1);
}

// Only 32 lowercase hex digits pass; a multipart ETag, which ends in a dash and a part count,
// fails.
bool LooksLikeMd5(const std::string& etag) {
  return etag.size() == 32 && etag.find_first_not_of("0123456789abcdef") == std::string::npos;
}

namespace {

constexpr char kBackupMarker[] = "BACKUP-";

// Copies the parsed document as labels: an element gives its name, a text node its text, and
// elements are followed downwards.
void Mirror(const XmlNode& node, TreeNode& into) {
  for (const XmlNode& child : node.Children()) {
    if (child.Name() == "#text") {
      into.children.push_back({child.Text(), {}});
      continue;
    }
    into.children.push_back({child.Name(), {}});
    if (child.HasChildren()) Mirror(child, into.children.back());
  }
}

// The digits that follow "BACKUP-", or nothing when the key has no marker.
bool NumberText(const std::string& key, std::string& digits) {
  // Looks only at the first "BACKUP-" in the key. Example: "QX7BACKUP-00003.exe" gives "00003". A
  // marker with no digit after it throws, quoting up to five characters that follow it.
  size_t at = key.find(kBackupMarker);
  if (at == std::string::npos) return false;
  // sizeof counts the array's closing NUL, hence the minus one.
  size_t start = at + sizeof kBackupMarker - 1;
  size_t end = start;
  while (end < key.size() && key[end] >= '0' && key[end] <= '9') ++end;
  digits = key.substr(start, end - start);
  if (digits.empty()) {
    throw Error("'" + key.substr(start, 5) + "' no es un valor entero válido");
  }
  return true;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
// A control character stands in the parsed text as U+E000 plus its value
// (a private-use character XML accepts), and is put back afterwards.
constexpr unsigned char kControlLead[] = {0xEE, 0x80};

// Writes the three UTF-8 bytes of U+E000 + value. The third byte stays a valid continuation byte
// only while value < 0x40, and callers pass only values below 0x20. Example: 0x07 gives EE 80 87.
void AppendControlStandIn(std::string& out, unsigned value) {
  out += static_cast<char>(kControlLead[0]);
  out += static_cast<char>(kControlLead[1]);
  out += static_cast<char>(0x80 + value);
}

// Leaves out tab, LF and CR, which XML 1.0 allows, along with surrogates, U+FFFE, U+FFFF and
// anything past U+10FFFF.
bool ForbiddenInXml(uint64_t c) {
  return (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || (c >= 0xD800 && c <= 0xDFFF) ||
         c == 0xFFFE || c == 0xFFFF || c > 0x10FFFF;
}

int HexValue(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

}  // namespace

// Puts back the control characters of a text read from a listing whose
// forbidden characters were replaced; true when there were any, or any
// other replaced character.
bool PutBackControls(std::string& text) {
  // A U+FFFD left in the text stands for a character that could not be put back, so it counts as a
  // change before the scan.
  bool any = text.find(kReplacement) != std::string::npos;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The third byte must fall in 0x80 to 0x9F, the only range AppendControlStandIn writes; other
    // characters of the private-use block are copied as they are.
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == kControlLead[0] &&
        static_cast<unsigned char>(text[i + 1]) == kControlLead[1] &&
        static_cast<unsigned char>(text[i + 2]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 2]) < 0xA0) {
      out += static_cast<char>(static_cast<unsigned char>(text[i + 2]) - 0x80);
      i += 2;
      any = true;
    } else {
      out += text[i];
    }
  }
  text = std::move(out);
  return any;
}

// Raw bytes from 0x80 up are copied unchanged, so UTF-8 text passes through, and only single
// control bytes are swapped. Numeric character references are checked too, since the parser would
// reject those that name a forbidden character.
std::string ReplaceForbiddenXmlCharacters(const std::string& body, bool& replaced) {
  replaced = false;
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c < 0x20 && ForbiddenInXml(c)) {
      AppendControlStandIn(out, c);
      replaced = true;
      continue;
    }
    if (c == '&' && i + 2 < body.size() && body[i + 1] == '#') {
      // A character reference: "&#7;" or "&#x7;" names a forbidden one too.
      bool hex = body[i + 2] == 'x' || body[i + 2] == 'X';
      size_t j = i + (hex ? 3 : 2);
      uint64_t value = 0;
      size_t digits = 0;
      // At most ten digits are read, so value stays far below uint64 overflow in either base.
      for (; j < body.size() && digits < 10; ++j, ++digits) {
        int d = hex ? HexValue(body[j]) : (body[j] >= '0' && body[j] <= '9' ? body[j] - '0' : -1);
        if (d < 0) break;
        value = value * (hex ? 16 : 10) + static_cast<uint64_t>(d);
      }
      if (digits > 0 && j < body.size() && body[j] == ';' && ForbiddenInXml(value)) {
        if (value < 0x20) {
          AppendControlStandIn(out, static_cast<unsigned>(value));
        } else {
          out += kReplacement;
        }
        replaced = true;
        // Skips past the ';'; the loop's ++i moves on to the next character.
        i = j;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

// Turns '+' into a space and %XX into its byte; a '%' without two hex digits after it stays
// literal. Example: "a%2Fb+c" gives "a/b c".
std::string DecodeUrlKey(const std::string& key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '+') {
      out += ' ';
    } else if (key[i] == '%' && i + 2 < key.size() && HexValue(key[i + 1]) >= 0 &&
               HexValue(key[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(key[i + 1]) * 16 + HexValue(key[i + 2]));
      i += 2;
    } else {
      out += key[i];
    }
  }
  return out;
}

// Keeps "yyyy-mm-ddThh:mm:ss" and swaps its 'T' for a space, dropping fractions and zone.
std::string ListedTimeText(const std::string& last_modified) {
  std::string t = last_modified.substr(0, std::min<size_t>(19, last_modified.size()));
  if (t.size() > 10 && t[10] == 'T') t[10] = ' ';
  return t;
}

ListingPage ParseListing(const std::string& raw_body) {
  bool replaced = false;
  // Must run before loading, since the XML parser rejects the raw forbidden characters.
  std::string body = ReplaceForbiddenXmlCharacters(raw_body, replaced);
  XmlDocument doc = XmlDocument::LoadString(body);
  XmlNode root = doc.Root();
  ListingPage page;
  page.tree.label = root.Name();
  if (root.HasChildren()) Mirror(root, page.tree);
  std::string ns = root.NamespaceUri();
  for (const XmlNode& contents : doc.Select("//aws:Contents", "aws", ns)) {
    ListedObject object;
    for (const XmlNode& field : contents.Children()) {
      if (!field.IsElement() || field.NamespaceUri() != ns) continue;
      std::string name = field.LocalName();
      if (name == "Key") object.key = field.Text();
      if (name == "LastModified") object.last_modified = field.Text();
      if (name == "ETag") {
        std::string etag = text::Trim(field.Text());
        if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
          etag = etag.substr(1, etag.size() - 2);
        object.etag = etag;
      }
      if (name == "Size") {
        std::string digits = text::Trim(field.Text());
        // At most 19 digits, so the value always fits an unsigned 64-bit number; any other text
        // gives a size of 0.
        bool number = !digits.empty() && digits.size() <= 19 &&
                      digits.find_first_not_of("0123456789") == std::string::npos;
        object.size = number ? std::stoull(digits) : 0;
      }
    }
    page.objects.push_back(std::move(object));
  }
  for (const XmlNode& p :
       doc.Select("/aws:ListBucketResult/aws:CommonPrefixes/aws:Prefix", "aws", ns)) {
    page.common_prefixes.push_back(p.Text());
  }
  std::vector<XmlNode> encoding = doc.Select("/aws:ListBucketResult/aws:EncodingType", "aws", ns);
  bool url = !encoding.empty() && text::Trim(encoding[0].Text()) == "url";
  for (ListedObject& o : page.objects) {
    if (replaced) o.exact = !PutBackControls(o.key);
    if (url) o.key = DecodeUrlKey(o.key);
  }
  for (std::string& p : page.common_prefixes) {
    if (replaced) PutBackControls(p);
    if (url) p = DecodeUrlKey(p);
  }
  std::vector<XmlNode> truncated = doc.Select("/aws:ListBucketResult/aws:IsTruncated", "aws", ns);
  page.truncated = !truncated.empty() && text::Trim(truncated[0].Text()) == "true";
  if (page.truncated) {
    std::vector<XmlNode> next = doc.Select("/aws:ListBucketResult/aws:NextMarker", "aws", ns);
    if (!next.empty()) {
      page.next_marker = url ? DecodeUrlKey(next[0].Text()) : next[0].Text();
    } else {
      // The page's last entry, key or rolled-up prefix, whichever sorts last.
      if (!page.objects.empty()) page.next_marker = page.objects.back().key;
      if (!page.common_prefixes.empty())
        page.next_marker = std::max(page.next_marker, page.common_prefixes.back());
    }
  }
  // A marker that is no key's real name would page from the wrong place.
  if (page.truncated && replaced) {
    PutBackControls(page.next_marker);
    if (text::Contains(page.next_marker, kReplacement)) {
      throw Error(
          "the listing continues after a key that the service writes with characters XML forbids; "
          "it lists keys exactly only with encoding-type=url");
    }
  }
  return page;
}

// The case-insensitive replace also turns a lowercase 't' into a space, but a listing time holds
// only the one 'T'.
std::string LastCopyDateText(const std::string& last_modified) {
  return text::ReplaceAllIgnoreCase(text::ReplaceAllIgnoreCase(last_modified, ".000Z", ""), "T",
                                    " ");
}

// Reads fixed positions and never checks the separators between them. Short text, a non-digit or
// an impossible date or time throws. The parsed time then moves back 180 minutes before
// formatting.
std::string LastCopyCaptionSuffix(const std::string& date) {
  // By character position: yyyy-mm-dd hh:nn:ss.
  auto field = [&](size_t pos, size_t len) -> int {
    if (date.size() < pos + len) throw Error("'" + date + "' no es una fecha y hora válida");
    int value = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (date[i] < '0' || date[i] > '9')
        throw Error("'" + date + "' no es una fecha y hora válida");
      value = value * 10 + (date[i] - '0');
    }
    return value;
  };
  LocalTime t;
  t.year = field(0, 4);
  t.month = field(5, 2);
  t.day = field(8, 2);
  t.hour = field(11, 2);
  t.minute = field(14, 2);
  t.second = field(17, 2);
  if (!IsValidDate(t.year, t.month, t.day) || !IsValidTime(t.hour, t.minute, t.second)) {
    throw Error("'" + date + "' no es una fecha y hora válida");
  }
  // A fixed three hours, whatever the machine's own zone.
  return " - Última copia: " + FormatDefaultDateTime(AddMinutes(t, -180));
}

// Refuses any key whose '/'-separated segments, the prefix's included, contain "." or ".."; empty
// segments pass. Example: "ABCDE/../x" is refused.
bool IsKeyOfFolder(const std::string& key, const std::string& prefix) {
  if (prefix.empty() || !text::StartsWith(key, prefix)) return false;
  size_t start = 0;
  for (;;) {
    size_t end = key.find('/', start);
    std::string segment =
        key.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (segment == "." || segment == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// Substring tests only: ".exe" may stand anywhere in the key, while ".LZX" must end it.
bool IsBackupKey(const std::string& key) {
  return text::Contains(key, ".7z.") || text::Contains(key, ".exe") || text::EndsWith(key, ".LZX");
}

// A record travels with its set and carries its number too.
bool IsRecordKey(const std::string& key) {
  return ParseRecordName(KeyName(key)).has_value();
}

// Returns the highest number among backup and record keys with a marker, or 0 when there is none.
// Example: "…BACKUP-00007.7z.001" and "…BACKUP-00012.exe" give 12. A backup or record key whose
// marker has no digit after it throws.
int64_t PreviousBackupNumber(const std::vector<std::string>& keys) {
  int64_t highest = 0;
  for (const std::string& key : keys) {
    std::string digits;
    if (!(IsBackupKey(key) || IsRecordKey(key)) || !NumberText(key, digits)) continue;
    // Strips leading zeros, so "00000" becomes empty and counts as 0.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    // Fifteen digits keep the value well inside int64, so stoll cannot overflow.
    if (digits.size() > 15) throw Error("'" + digits + "' no es un valor entero válido");
    highest = std::max<int64_t>(highest, digits.empty() ? 0 : std::stoll(digits));
  }
  return highest;
}

bool HasBackupKey(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    if ((IsBackupKey(key) || IsRecordKey(key)) && text::Contains(key, kBackupMarker)) return true;
  }
  return false;
}

// A single key that is not a piece makes the set incomplete; key files are left out before the
// count check.
bool LooksComplete(const std::vector<ListedObject>& pieces, uint64_t zip_part_size) {
  std::vector<PieceName> names;
  std::vector<uint64_t> sizes;
  for (const ListedObject& o : pieces) {
    std::optional<PieceName> name = ParsePieceName(KeyName(o.key));
    if (!name) return false;
    // The key file of an encrypted set is checked against the set's record.
    if (name->kind == PieceName::kKey) continue;
    names.push_back(*name);
    sizes.push_back(o.size);
  }
  return LooksComplete(names, sizes, zip_part_size);
}

// Expects pieces already in order. A zip set has parts 1..n, each exactly zip_part_size except the
// last, which must be smaller and may be empty. A 7-Zip set has a stub, then volumes 1..n; the
// first volume's size is the full size, and the last may equal it. Example: parts of 52428800,
// 52428800 and 1000 bytes with zip_part_size 52428800 pass; two full parts fail.
bool LooksComplete(const std::vector<PieceName>& names, const std::vector<uint64_t>& sizes,
                   uint64_t zip_part_size) {
  if (names.empty() || names.size() != sizes.size()) return false;
  bool seven_zip = names[0].kind == PieceName::kStub;
  // After the stub (7-Zip) every piece is the next of its kind, from 1.
  size_t first = seven_zip ? 1 : 0;
  if (names.size() <= first) return false;
  PieceName::Kind kind = seven_zip ? PieceName::kVolume : PieceName::kPart;
  uint64_t full = seven_zip ? sizes[first] : zip_part_size;
  for (size_t i = first; i < names.size(); ++i) {
    if (names[i].kind != kind || names[i].index != i - first + 1) return false;
    bool last = i + 1 == names.size();
    // A split always ends with a part shorter than the others (empty when
    // the archive is an exact multiple): a full last part means more were cut off.
    if (last ? (seven_zip ? sizes[i] > full : sizes[i] >= full) : sizes[i] != full) return false;
  }
  return true;
}

// Returns the first rule the pieces break, or an empty string when they pass. Example: full part
// _001 then _003 gives "X_002.LZX is missing". The last message is reached when order and sizes
// pass but a piece's kind does not fit, such as a stub among volumes.
std::string ListingShortfall(const std::vector<ListedObject>& listed, uint64_t zip_part_size) {
  if (LooksComplete(listed, zip_part_size)) return "";
  std::vector<PieceName> names;
  std::vector<ListedObject> pieces;
  for (const ListedObject& o : listed) {
    std::optional<PieceName> name = ParsePieceName(KeyName(o.key));
    if (!name) return KeyName(o.key) + " is no piece";
    if (name->kind == PieceName::kKey) continue;
    names.push_back(*name);
    pieces.push_back(o);
  }
  if (pieces.empty()) return "no piece is listed";
  const std::string& base = names[0].base;
  bool seven_zip = std::any_of(names.begin(), names.end(),
                               [](const PieceName& n) { return n.kind != PieceName::kPart; });
  if (seven_zip && names[0].kind != PieceName::kStub) return base + ".exe is missing";
  size_t first = seven_zip ? 1 : 0;
  if (names.size() <= first) return "no volume of " + base + " is listed";
  // 7-Zip for Windows names volumes "X.7z.001", 7-Zip on Linux "X.exe.001".
  std::string volume =
      base + (text::Contains(KeyName(pieces[first].key), ".7z.") ? ".7z." : ".exe.");
  auto name_of = [&](uint32_t index) {
    return seven_zip ? volume + text::ZeroPad(index, 3)
                     : base + "_" + text::ZeroPad(index, 3) + ".LZX";
  };
  uint64_t full = seven_zip ? pieces[first].size : zip_part_size;
  for (size_t i = first; i < names.size(); ++i) {
    uint32_t want = static_cast<uint32_t>(i - first + 1);
    if (names[i].index != want) return name_of(want) + " is missing";
    bool last = i + 1 == names.size();
    if (!last && pieces[i].size != full) {
      return KeyName(pieces[i].key) + " holds " + std::to_string(pieces[i].size) + " bytes of " +
             std::to_string(full);
    }
    if (last && (seven_zip ? pieces[i].size > full : pieces[i].size >= full)) {
      return name_of(want + 1) + " is missing";
    }
  }
  return "the pieces do not make a whole set";
}

std::string LocalName(const ListedObject& o) {
  std::string name = KeyName(o.key);
  // Throws rather than return a name that would write outside the target folder.
  if (!files::IsPlainFileName(name)) {
    throw Error("a key's name is no plain file name; nothing is written for it");
  }
  return name;
}

// Groups a folder's direct keys by backup number, ascending, since a std::map keeps its keys in
// order. A record's number comes from parsing its base as the stub's name. total_size includes a
// key file's size. newest_modified is the greatest LastModified string, which for the listing's
// uniform time format is also the latest. Plain-named records and pieces are never reported as
// refused.
std::vector<BackupSummary> SummarizeBackups(const std::vector<ListedObject>& objects,
                                            const std::string& prefix, uint64_t zip_part_size,
                                            std::vector<std::string>* refused) {
  std::map<int64_t, BackupSummary> by_number;
  for (const ListedObject& o : objects) {
    if (!IsKeyOfFolder(o.key, prefix)) continue;
    std::string name = o.key.substr(prefix.size());
    // Keys in subfolders are some other program's; a name that is no plain
    // file name is nobody's to restore, whatever it pretends to be.
    if (name.find('/') != std::string::npos) continue;
    if (!files::IsPlainFileName(name)) {
      if (refused != nullptr && (ParsePieceName(name) || ParseRecordName(name)))
        refused->push_back(o.key);
      continue;
    }
    if (std::optional<std::string> base = ParseRecordName(name)) {
      int64_t number = ParsePieceName(*base + ".exe")->number;
      BackupSummary& b = by_number[number];
      b.number = number;
      if (b.base.empty()) b.base = *base;
      // A second record of the same number replaces the first one seen.
      b.record = o;
      continue;
    }
    std::optional<PieceName> piece = ParsePieceName(name);
    if (!piece) continue;
    BackupSummary& b = by_number[piece->number];
    b.number = piece->number;
    if (b.base.empty()) b.base = piece->base;
    b.seven_zip =
        b.seven_zip || piece->kind == PieceName::kStub || piece->kind == PieceName::kVolume;
    b.encrypted = b.encrypted || piece->kind == PieceName::kKey;
    b.pieces.push_back(o);
    b.total_size += o.size;
    b.newest_modified = std::max(b.newest_modified, o.last_modified);
  }
  std::vector<BackupSummary> out;
  for (auto& [number, b] : by_number) {
    std::sort(b.pieces.begin(), b.pieces.end(), [](const ListedObject& x, const ListedObject& y) {
      return PieceOrderLess(KeyName(x.key), KeyName(y.key));
    });
    b.complete = LooksComplete(b.pieces, zip_part_size);
    out.push_back(std::move(b));
  }
  return out;
}

// Returns a pointer into b.pieces, usable while b is neither changed nor destroyed.
const ListedObject* KeyFileObject(const BackupSummary& b) {
  for (const ListedObject& o : b.pieces) {
    std::optional<PieceName> n = ParsePieceName(KeyName(o.key));
    if (n && n->kind == PieceName::kKey) return &o;
  }
  return nullptr;
}

std::vector<ListedObject> ArchiveObjects(const BackupSummary& b) {
  std::vector<ListedObject> out;
  const ListedObject* key_file = KeyFileObject(b);
  for (const ListedObject& o : b.pieces) {
    // Compares addresses, so only that one object is left out, even if another piece has the same
    // key.
    if (&o != key_file) out.push_back(o);
  }
  return out;
}

// Checks only that each piece the record names is listed under that name at its size; listed
// pieces the record omits are ignored. An empty record yields "" here, which RecordComplete
// refuses separately.
std::string RecordShortfall(const PieceSet& record, const std::vector<ListedObject>& pieces) {
  for (const Piece& p : record.pieces) {
    auto listed = std::find_if(pieces.begin(), pieces.end(),
                               [&](const ListedObject& o) { return KeyName(o.key) == p.name; });
    if (listed == pieces.end()) return p.name + " is missing";
    if (listed->size != p.size) {
      return p.name + " holds " + std::to_string(listed->size) + " bytes of " +
             std::to_string(p.size);
    }
  }
  return "";
}

bool RecordComplete(const PieceSet& record, const std::vector<ListedObject>& pieces) {
  return !record.pieces.empty() && RecordShortfall(record, pieces).empty();
}

// With two keys or fewer nothing is pruned. Any key in `listed` survives if it contains the
// five-digit zero-padded previous number anywhere, or if it belongs to the highest-numbered
// complete backup in `after` or to that backup's record. Example: previous 7 keeps every key
// holding "00007". Every other key in `listed`, backup or not, is returned.
std::vector<std::string> KeysToPrune(const std::vector<std::string>& listed,
                                     int64_t previous_number,
                                     const std::vector<ListedObject>& after,
                                     const std::string& prefix, uint64_t zip_part_size) {
  std::vector<std::string> doomed;
  if (listed.size() <= 2) return doomed;
  std::vector<BackupSummary> backups = SummarizeBackups(after, prefix, zip_part_size);
  std::set<std::string> kept_whole;
  for (auto b = backups.rbegin(); b != backups.rend(); ++b) {
    if (!b->complete) continue;
    for (const ListedObject& o : b->pieces) kept_whole.insert(o.key);
    if (b->has_record()) kept_whole.insert(b->record.key);
    break;
  }
  std::string kept = text::ZeroPad(previous_number, 5);
  for (const std::string& key : listed) {
    if (!text::Contains(key, kept) && !kept_whole.count(key)) doomed.push_back(key);
  }
  return doomed;
}

// Returns each expected key the listing lacks or shows at another size; for a key listed twice,
// its last entry's size counts.
std::vector<std::string> MissingObjects(const std::vector<ListedObject>& listing,
                                        const std::vector<ListedObject>& expected) {
  std::map<std::string, uint64_t> sizes;
  for (const ListedObject& o : listing) sizes[o.key] = o.size;
  std::vector<std::string> missing;
  for (const ListedObject& e : expected) {
    auto found = sizes.find(e.key);
    if (found == sizes.end() || found->second != e.size) missing.push_back(e.key);
  }
  return missing;
}

}  // namespace kestrune
