#include "catalogue/listing.h"

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/text.h"
#include "platform/xml.h"

namespace kestrune {

namespace {

constexpr char kBackupMarker[] = "BACKUP-";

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
  size_t at = key.find(kBackupMarker);
  if (at == std::string::npos) return false;
  size_t start = at + sizeof kBackupMarker - 1;
  size_t end = start;
  while (end < key.size() && key[end] >= '0' && key[end] <= '9') ++end;
  digits = key.substr(start, end - start);
  if (digits.empty()) {
    throw Error("'" + key.substr(start, 5) + "' no es un valor entero válido");
  }
  return true;
}

}  // namespace

ListingPage ParseListing(const std::string& body) {
  XmlDocument doc = XmlDocument::LoadString(body);
  XmlNode root = doc.Root();
  ListingPage page;
  page.tree.label = root.Name();
  if (root.HasChildren()) Mirror(root, page.tree);
  std::string ns = root.NamespaceUri();
  for (const XmlNode& k : doc.Select("//aws:Contents/aws:Key", "aws", ns)) {
    page.keys.push_back(k.Text());
  }
  for (const XmlNode& d : doc.Select("//aws:Contents/aws:LastModified", "aws", ns)) {
    page.last_modified.push_back(d.Text());
  }
  std::vector<XmlNode> truncated = doc.Select("/aws:ListBucketResult/aws:IsTruncated", "aws", ns);
  page.truncated = !truncated.empty() && text::Trim(truncated[0].Text()) == "true";
  if (page.truncated) {
    std::vector<XmlNode> next = doc.Select("/aws:ListBucketResult/aws:NextMarker", "aws", ns);
    page.next_marker = !next.empty() ? next[0].Text() : page.keys.empty() ? "" : page.keys.back();
  }
  return page;
}

std::string LastCopyDateText(const std::string& last_modified) {
  return text::ReplaceAllIgnoreCase(text::ReplaceAllIgnoreCase(last_modified, ".000Z", ""), "T",
                                    " ");
}

std::string LastCopyCaptionSuffix(const std::string& date) {
  // By character position: yyyy-mm-dd hh:nn:ss.
  auto field = [&](size_t pos, size_t len) -> int {
    if (date.size() < pos + len) throw Error("'" + date + "' no es una fecha y hora válida");
    int value = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (date[i] < '0' || date[i] > '9') throw Error("'" + date + "' no es una fecha y hora válida");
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

bool IsBackupKey(const std::string& key) {
  return text::Contains(key, ".7z.") || text::Contains(key, ".exe") || text::EndsWith(key, ".LZX");
}

int64_t PreviousBackupNumber(const std::vector<std::string>& keys) {
  int64_t highest = 0;
  for (const std::string& key : keys) {
    std::string digits;
    if (!IsBackupKey(key) || !NumberText(key, digits)) continue;
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.size() > 15) throw Error("'" + digits + "' no es un valor entero válido");
    highest = std::max<int64_t>(highest, digits.empty() ? 0 : std::stoll(digits));
  }
  return highest;
}

bool HasBackupKey(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    if (IsBackupKey(key) && text::Contains(key, kBackupMarker)) return true;
  }
  return false;
}

std::vector<std::string> KeysToPrune(const std::vector<std::string>& keys,
                                     int64_t previous_number) {
  std::vector<std::string> doomed;
  if (keys.size() <= 2) return doomed;
  std::string kept = text::ZeroPad(previous_number, 5);
  for (const std::string& key : keys) {
    if (!text::Contains(key, kept)) doomed.push_back(key);
  }
  return doomed;
}

}  // namespace kestrune
