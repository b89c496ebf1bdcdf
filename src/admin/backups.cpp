/*
 * Turns a folder-code argument into a bucket prefix, reads that prefix's backups from a plain
 * listing or from a listing of versions, and fetches each backup's set record and key file through
 * `c.s3`. FolderPrefix comes first, because every other call takes the prefix it returns.
 * ListBackups and JudgeBackups then give summaries, and FetchRecord, Shortfall and SetPasswordOf
 * work on one summary at a time. Failures leave as CommandError with a status (kBadRequest or
 * kFailed) and an English message. Keys that SummarizeBackups refuses are reported on `err` and
 * skipped, so they never stop a listing.
 */
#include "admin/backups.h"

#include <cstdio>
#include <map>
#include <ostream>

#include "app/command_line.h"
#include "catalogue/remote_folder.h"
#include "catalogue/versions.h"
#include "encryption/set_key.h"
#include "platform/text.h"
#include "s3/streams.h"

namespace kestrune::admin {

namespace {

// The phrase follows the quoted code in FolderPrefix's message, as in "the folder code 'AB/CD'
// holds a slash"; kNone gives "" because FolderPrefix only calls this for a real fault.
std::string FaultText(FolderCodeFault fault) {
  switch (fault) {
    case FolderCodeFault::kNone:
      return "";
    case FolderCodeFault::kNotUtf8:
      return "is no valid UTF-8 text";
    case FolderCodeFault::kEmpty:
      return "is empty";
    case FolderCodeFault::kPathSegment:
      return "is a path segment";
    case FolderCodeFault::kSlash:
      return "holds a slash";
    case FolderCodeFault::kControl:
      return "holds a control character";
    case FolderCodeFault::kDash:
      return "begins with a dash (an option mistyped?)";
  }
  // Reached only when `fault` holds a value that none of the enumerators names.
  return "";
}

}  // namespace

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  // Iterating as unsigned char keeps bytes of 0x80 and above from turning negative and falling
  // into the `c < 0x20` branch.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::optional<std::string> AtTime(const std::string& t) {
  // Gives -1 for a field that runs past the end or holds a non-digit; the range check below
  // rejects -1 for every field.
  auto digits = [&](size_t at, size_t n) {
    if (t.size() < at + n) return -1;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return -1;
    }
    return std::stoi(t.substr(at, n));
  };
  // The shape is checked before any indexing, so t[16] is read only when the size is 19, and
  // t[4]..t[13] only when the size is 16 or 19.
  bool shape = (t.size() == 16 || (t.size() == 19 && t[16] == ':')) && t[4] == '-' && t[7] == '-' &&
               t[10] == ' ' && t[13] == ':';
  if (!shape) return std::nullopt;
  int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
      minute = digits(14, 2), second = t.size() == 19 ? digits(17, 2) : 0;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
    return std::nullopt;
  // "2026-12-13 10:20" becomes "2026-12-13" + "T" + "10:20" + ":00" + ".999Z"; with ":07" given,
  // the seconds become ":07.999Z".
  return t.substr(0, 10) + "T" + t.substr(11, 5) + ":" + text::ZeroPad(second, 2) + ".999Z";
}

// Divides by 2^20 and prints one decimal: 1572864 bytes gives "1.5 MiB".
std::string Mib(uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

std::string FolderPrefix(const std::string& argument) {
  // Only the first five characters as Utf8Prefix cuts them are checked and used, so any further
  // characters of the argument are dropped.
  std::string code = text::Utf8Prefix(argument, 5);
  if (FolderCodeFault fault = CheckFolderCode(code); fault != FolderCodeFault::kNone) {
    throw CommandError{kBadRequest,
                       "the folder code '" + ShowableText(code) + "' " + FaultText(fault)};
  }
  // The trailing slash keeps the prefix from matching keys that only begin with the same five
  // characters.
  return code + "/";
}

std::string ListingFailureText(const std::exception& e) {
  // A ListingError names the prefix it failed on; an empty prefix means the whole bucket was being
  // listed. Any other exception keeps its own what() text.
  if (const auto* listing = dynamic_cast<const ListingError*>(&e)) {
    return "cannot list " +
           (listing->prefix.empty() ? std::string("the bucket") : ShowableText(listing->prefix)) +
           ": " + listing->reason;
  }
  return e.what();
}

std::vector<BackupSummary> ListBackups(const Context& c, const std::string& prefix,
                                       std::ostream& err) {
  std::vector<BackupSummary> backups;
  std::vector<std::string> refused;
  try {
    // `c.at` is set by restore's --at. With it, the objects come from the version listing as it
    // stood at that time; without it, they come from the current objects of a plain listing.
    backups = !c.at.empty()
                  ? SummarizeBackups(ObjectsAt(ListVersions(*c.s3, c.bucket, prefix), c.at), prefix,
                                     c.zip_part_size, &refused)
                  : SummarizeBackups(ListFolder(*c.s3, c.bucket, prefix, {"", true}).objects,
                                     prefix, c.zip_part_size, &refused);
  } catch (const std::exception& e) {
    // A failure while listing or summarizing leaves as kFailed with the listing wording.
    throw CommandError{kFailed, ListingFailureText(e)};
  }
  // Refused keys are only reported; the backups found are still returned.
  for (const std::string& key : refused) {
    err << "kestrune-admin: left alone: the key '" << ShowableText(key)
        << "' names no plain file (written by someone else than the uploader?)\n";
  }
  return backups;
}

FolderJudgement JudgeBackups(const Context& c, const std::string& prefix, bool read_records,
                             std::ostream& err) {
  FolderJudgement j;
  std::vector<std::string> refused;
  try {
    try {
      // `versioned` turns true only when the version listing succeeds.
      j.versions = ListVersions(*c.s3, c.bucket, prefix);
      j.versioned = true;
    } catch (const ListingError& e) {
      // A service without versions (s3rver: 405) keeps each object once.
      if (e.status != 405 && e.status != 501) throw;
      // In the fallback each current object is its own only version, and `versioned` stays false.
      j.versions = VersionsOfListing(ListFolder(*c.s3, c.bucket, prefix, {"", true}).objects);
    }
  } catch (const std::exception& e) {
    throw CommandError{kFailed, ListingFailureText(e)};
  }
  // The summary of the objects that are not delete markers is built only to collect refused keys
  // for `err`; its result is discarded.
  std::vector<ListedObject> current;
  for (const ObjectVersion& v : j.versions) {
    if (!v.delete_marker) current.push_back(v.object);
  }
  SummarizeBackups(current, prefix, c.zip_part_size, &refused);
  for (const std::string& key : refused) {
    err << "kestrune-admin: left alone: the key '" << ShowableText(key)
        << "' names no plain file (written by someone else than the uploader?)\n";
  }
  std::map<std::string, PieceSet> records;
  if (read_records) {
    // A first JudgeFolder pass without records finds the backups whose record to fetch. Records
    // that cannot be fetched get no entry, and the second pass judges with the records keyed by
    // base.
    for (const JudgedBackup& b : JudgeFolder(j.versions, prefix, {}, c.health)) {
      if (std::optional<PieceSet> record = FetchRecord(c, b.summary)) records[b.summary.base] = *record;
    }
  }
  j.backups = JudgeFolder(j.versions, prefix, records, c.health);
  return j;
}

const JudgedBackup& BackupNumbered(const std::vector<JudgedBackup>& backups,
                                   const std::string& number, const std::string& prefix) {
  // At most 15 digits keeps std::stoll within long long, and accepting digits only keeps signs and
  // spaces out.
  bool digits = !number.empty() && number.size() < 16 &&
                number.find_first_not_of("0123456789") == std::string::npos;
  if (!digits) throw CommandError{kBadRequest, "'" + number + "' is no backup number"};
  for (const JudgedBackup& j : backups) {
    // The comparison is numeric, so "007" matches backup 7; the first match wins.
    if (j.summary.number == std::stoll(number)) return j;
  }
  throw CommandError{kBadRequest, "no backup " + number + " in " + ShowableText(prefix)};
}

std::optional<PieceSet> FetchRecord(const Context& c, const BackupSummary& b) {
  // A record is a few kilobytes: a larger object is no record.
  if (!b.has_record() || b.record.size > (1u << 20)) return std::nullopt;
  MemoryStream body;
  // The listed version_id is fetched, so an older listed version is read rather than the current
  // one.
  if (!c.s3->GetObject(c.bucket, b.record.key, body, b.record.version_id)) return std::nullopt;
  std::optional<PieceSet> record = ParseSetRecord(body.data());
  // A record naming a different base is treated like no record.
  if (!record || record->base != b.base) return std::nullopt;
  return record;
}

std::string SetPasswordOf(const Context& c, const BackupSummary& b,
                          const std::optional<PieceSet>& record) {
  // A backup without a listed key file is plain and gets "".
  const ListedObject* key = KeyFileObject(b);
  if (key == nullptr) return "";
  std::string sealed_to;
  // The recipients, joined with ", ", only enter the error messages below.
  if (record) {
    for (const std::string& r : record->recipients)
      sealed_to += (sealed_to.empty() ? "" : ", ") + r;
  }
  std::string to_whom = sealed_to.empty() ? "" : " (it is sealed to " + sealed_to + ")";
  // Checked before any download, so nothing is fetched when no identity was given.
  if (c.identities.empty()) {
    throw CommandError{kFailed, b.base +
                                    " is encrypted: give the office's identity file with "
                                    "--identity FILE" +
                                    to_whom};
  }
  // The key file is a few hundred bytes: a larger object is no key file.
  if (key->size > 65536) throw CommandError{kFailed, KeyName(key->key) + " is no key file"};
  MemoryStream body;
  if (!c.s3->GetObject(c.bucket, key->key, body, key->version_id)) {
    throw CommandError{kFailed,
                       KeyName(key->key) + " could not be downloaded: " + c.s3->FailureText()};
  }
  std::string why;
  // On failure Open leaves its reason in `why`.
  std::optional<std::string> password = set_key::Open(c.identities, body.data(), why);
  if (!password) {
    // (Open wiped whatever it refused.)
    throw CommandError{kFailed, KeyName(key->key) + " cannot be opened: " + why + to_whom};
  }
  return *password;
}

std::string Shortfall(const BackupSummary& b, const std::optional<PieceSet>& record,
                      uint64_t zip_part_size) {
  // A readable record is checked against the listed pieces. A listed but unreadable record falls
  // back to the listing rule with a note added, but only when that rule finds a shortfall. Without
  // a record, the listing rule alone decides.
  if (record) return RecordShortfall(*record, b.pieces);
  if (b.has_record()) {
    // Listed, but it cannot be read: the pieces alone cannot say more.
    std::string listing = ListingShortfall(b.pieces, zip_part_size);
    return listing.empty() ? "" : listing + " (its record cannot be read)";
  }
  return ListingShortfall(b.pieces, zip_part_size);
}

}  // namespace kestrune::admin
