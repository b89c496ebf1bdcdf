// encode and list: a credential in kestrune.ini's form, and one installation's backups.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>

#include "admin/admin.h"
#include "admin/backups.h"
#include "app/command_line.h"
#include "catalogue/remote_folder.h"
#include "catalogue/versions.h"
#include "localfiles/settings.h"
#include "platform/console.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/text.h"
#include "s3/reply_rules.h"

namespace kestrune::admin {

namespace {

// One line of `in` without its line end.
std::optional<std::string> Line(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

}  // namespace

// Three forms: with no --ini and piped input, one line gives one encoded credential. Otherwise an
// id and a secret, prompted without echo at a terminal or read as two lines, are printed as ini
// lines when there is no --ini, or written into [S3] of the ini file.
int Encode(const std::string& ini, std::istream& in, std::ostream& out, std::ostream& err) {
  bool terminal = console::InputIsTerminal();
  // With --ini, piped input is read as two lines, id first.
  if (ini.empty() && !terminal) {
    // A script's form: one credential from a pipe or a file.
    std::optional<std::string> line = Line(in);
    if (!line || line->empty()) {
      err << "kestrune-admin: no credential on standard input\n";
      return kBadRequest;
    }
    out << EncodeCredential(*line) << "\n";
    return kOk;
  }
  // Both credentials: at a terminal each at its prompt, never echoed.
  std::optional<std::string> id = terminal ? console::ReadHiddenLine("Access key id: ") : Line(in);
  std::optional<std::string> secret = terminal ? console::ReadHiddenLine("Secret key: ") : Line(in);
  if (!id || id->empty() || !secret || secret->empty()) {
    err << "kestrune-admin: both the access key id and the secret key are needed\n";
    return kBadRequest;
  }
  std::vector<std::pair<std::string, std::string>> values = {
      {"AccessKeyId", EncodeCredential(*id)}, {"SecretKey", EncodeCredential(*secret)}};
  // The plain secret is cleared once it is encoded; only the encoded values go further.
  crypto::SecureClear(*secret);
  if (ini.empty()) {
    out << values[0].first << "=" << values[0].second << "\n"
        << values[1].first << "=" << values[1].second << "\n";
    return kOk;
  }
  try {
    // Every other byte of the file stays; the file is its owner's alone,
    // from the first byte of the secret on.
    if (files::FileExists(ini)) {
      std::string text = WithIniValues(files::ReadWholeFile(ini), "S3", values);
      // WipeOnExit clears `text` when the scope ends, also when WriteSecretFile throws.
      crypto::WipeOnExit wipe(text);
      files::WriteSecretFile(ini, text, files::Placement::kReplace);
    } else {
      std::string text = WithIniValues("", "S3", values);
      crypto::WipeOnExit wipe(text);
      files::WriteSecretFile(ini, text, files::Placement::kNew);
    }
  } catch (const std::exception& e) {
    err << "kestrune-admin: " << e.what() << "\n";
    return kFailed;
  }
  out << "Wrote AccessKeyId and SecretKey into [S3] of " << ini << "\n";
  return kOk;
}

int List(const Context& c, const std::string& argument, bool json, std::ostream& out,
         std::ostream& err) {
  std::vector<BackupSummary> backups;
  try {
    std::string prefix = FolderPrefix(argument);
    backups = ListBackups(c, prefix, err);
    // An empty folder is a bad request (status 2), although the listing itself succeeded.
    if (backups.empty())
      throw CommandError{kBadRequest, "no backups in " + prefix + " of bucket " + c.bucket};
  } catch (const CommandError& e) {
    err << "kestrune-admin: " << e.message << "\n";
    return e.status;
  }
  // ListBackups returns the backups oldest first.
  std::reverse(backups.begin(), backups.end());  // newest first
  // A backup whose record is listed is judged by it: every piece it names
  // must be listed with its size.
  std::vector<bool> complete;
  for (const BackupSummary& b : backups) {
    // Each backup with a listed record costs one download here; `complete[i]` stays aligned with
    // `backups[i]`.
    complete.push_back(Shortfall(b, FetchRecord(c, b), c.zip_part_size).empty());
  }
  if (json) {
    out << "[";
    for (size_t i = 0; i < backups.size(); ++i) {
      const BackupSummary& b = backups[i];
      // Numbers and booleans are written bare, and strings go through JsonText; entries after the
      // first start on a new line.
      out << (i ? ",\n " : "") << "{\"number\": " << b.number << ", \"name\": " << JsonText(b.base)
          << ", \"newest\": " << JsonText(b.newest_modified)
          << ", \"packing\": " << (b.seven_zip ? "\"7-zip\"" : "\"zip\"")
          << ", \"pieces\": " << b.pieces.size() << ", \"size\": " << b.total_size
          << ", \"record\": " << (b.has_record() ? "true" : "false")
          << ", \"complete\": " << (complete[i] ? "true" : "false") << "}";
    }
    out << "]\n";
    return kOk;
  }
  // snprintf cuts off at 200 bytes, so an overlong row is truncated rather than overflowing.
  char line[200];
  std::snprintf(line, sizeof line, "%-8s  %-19s  %-13s  %6s  %12s  %s\n", "number",
                "newest piece (UTC)", "packing", "pieces", "size", "complete");
  out << line;
  for (size_t i = 0; i < backups.size(); ++i) {
    const BackupSummary& b = backups[i];
    // ZeroPad to 5 shows backup 42 as "00042".
    std::snprintf(line, sizeof line, "%-8s  %-19s  %-13s  %6zu  %12s  %s\n",
                  text::ZeroPad(b.number, 5).c_str(), ListedTimeText(b.newest_modified).c_str(),
                  b.seven_zip ? "7-Zip volumes" : "zip parts", b.pieces.size(),
                  Mib(b.total_size).c_str(), complete[i] ? "yes" : "NO");
    out << line;
  }
  return kOk;
}

// Always lists versions at the live state of the bucket; `c.at` is not consulted here.
int ListVersionsOf(const Context& c, const std::string& argument, std::ostream& out,
                   std::ostream& err) {
  std::vector<ObjectVersion> versions;
  std::string prefix;
  try {
    prefix = FolderPrefix(argument);
    versions = ListVersions(*c.s3, c.bucket, prefix);
  } catch (const CommandError& e) {
    err << "kestrune-admin: " << e.message << "\n";
    return e.status;
  } catch (const std::exception& e) {
    err << "kestrune-admin: " << ListingFailureText(e) << "\n";
    return kFailed;
  }
  if (versions.empty()) {
    err << "kestrune-admin: nothing in " << prefix << " of bucket " << c.bucket << "\n";
    return kBadRequest;
  }
  // By key in piece order, each key's versions newest first, as listed.
  std::stable_sort(versions.begin(), versions.end(),
                   [](const ObjectVersion& a, const ObjectVersion& b) {
                     return PieceOrderLess(a.object.key, b.object.key);
                   });
  char line[400];
  std::snprintf(line, sizeof line, "%-34s  %-19s  %12s  %-13s  %s\n", "key", "written (UTC)",
                "bytes", "state", "version id");
  out << line;
  for (const ObjectVersion& v : versions) {
    // A version whose key equals the prefix is the folder's marker object; every other key is
    // shown relative to the prefix.
    std::string key = v.object.key == prefix ? "(folder marker)"
                                             : ShowableText(v.object.key.substr(prefix.size()));
    // A delete marker is shown as one even when it is the latest version.
    std::string state = v.delete_marker ? "delete marker" : v.latest ? "current" : "older";
    std::snprintf(line, sizeof line, "%-34s  %-19s  %12s  %-13s  %s\n", key.c_str(),
                  ListedTimeText(v.object.last_modified).c_str(),
                  v.delete_marker ? "-" : std::to_string(v.object.size).c_str(), state.c_str(),
                  ShowableText(v.object.version_id).c_str());
    out << line;
  }
  return kOk;
}

}  // namespace kestrune::admin
