// report: every installation of the bucket, marked when its backups stopped
// or broke, as text, JSON and a page. The whole bucket's listing is read a
// page at a time and tallied as it comes: what stays is a few numbers a
// piece, never the keys themselves.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <tuple>

#include "admin/admin.h"
#include "admin/backups.h"
#include "app/command_line.h"
#include "catalogue/remote_folder.h"
#include "catalogue/version_prune.h"
#include "catalogue/versions.h"
#include "localfiles/packers.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/xml.h"
#include "s3/reply_rules.h"
#include "s3/streams.h"

namespace kestrune::admin {

namespace {

constexpr double kNoBackupAge = 1e9;  // "no backup" sorts as the oldest

}  // namespace

// Only prefixes ending in "/" count. operator[] adds a row with an empty folder, which Rows later
// fills in as a folder without a backup.
void FleetJudge::AddFolder(const std::string& prefix) {
  if (!prefix.empty() && prefix.back() == '/') rows_[prefix.substr(0, prefix.size() - 1)];
}

void FleetJudge::Add(const ObjectVersion& v) {
  size_t slash = v.object.key.find('/');
  // Keys with no slash lie outside any folder and are ignored.
  if (slash == std::string::npos) return;
  std::string folder = v.object.key.substr(0, slash);
  // The listing comes in key order: a folder's entries one after the other.
  if (folder != folder_) {
    Finish();
    folder_ = folder;
  }
  pending_.push_back(v);
}

void FleetJudge::Finish() {
  // Nothing is pending before the first Add, nor after a Finish.
  if (folder_.empty()) return;
  rows_[folder_] =
      RowOf(folder_, JudgeFolder(pending_, folder_ + "/", {}, health_), now_, stale_days_);
  pending_.clear();
  folder_.clear();
}

// Rows finishes the last folder, and a row left with an empty folder becomes a row without a
// backup. rows_ is emptied, so a second call returns only what was added since.
std::vector<InstallationRow> FleetJudge::Rows() {
  Finish();
  std::vector<InstallationRow> rows;
  rows.reserve(rows_.size());
  for (auto& [folder, row] : rows_) {
    if (row.folder.empty()) row = RowOf(folder, {}, now_, stale_days_);
    rows.push_back(std::move(row));
  }
  rows_.clear();
  SortForAttention(rows);
  return rows;
}

InstallationRow RowOf(const std::string& folder, const std::vector<JudgedBackup>& backups,
                      std::time_t now, int stale_days) {
  InstallationRow row;
  row.folder = folder;
  row.age_days = kNoBackupAge;
  for (const JudgedBackup& b : backups) {
    // Backups pruned by their uploader are neither counted nor chosen as the newest.
    if (b.pruned_by_uploader) continue;
    ++row.backups;
    row.sizes.push_back({ListedTimeText(b.time), b.summary.total_size});
  }
  const JudgedBackup* newest = nullptr;
  // The newest is the last backup in the list not pruned by its uploader.
  for (auto b = backups.rbegin(); b != backups.rend(); ++b) {
    if (!b->pruned_by_uploader) {
      newest = &*b;
      break;
    }
  }
  bool tampering = false, unproven = false, anomaly = false, failed = false;
  for (const JudgedBackup& b : backups) {
    for (const Tampering& t : b.tampering) (t.unproven ? unproven : tampering) = true;
    // An anomaly marks the row only while its backup has not been accepted.
    anomaly |= !b.accepted && !b.anomalies.empty();
  }
  for (const std::string& why : FolderBlocks(backups)) row.problems.push_back(why);
  if (newest != nullptr) {
    const BackupSummary& s = newest->summary;
    row.newest_number = s.number;
    row.newest_date = ListedTimeText(newest->time);
    row.size = s.total_size;
    row.complete = s.complete;
    row.healthy = newest->healthy;
    row.encrypted = s.encrypted;
    // The record's key, else the first piece's key, else "". The deep report reads this key's
    // lock.
    row.newest_key = s.has_record() ? s.record.key : s.pieces.empty() ? "" : s.pieces.front().key;
    std::optional<long long> when = s3::ParseIsoTime(newest->time);
    row.newest_time = when ? static_cast<int64_t>(*when) : 0;
    if (!newest->healthy) {
      for (const std::string& p : newest->problems) {
        // Problems starting with these words are left out, since the row's marks already show
        // them.
        if (!text::StartsWith(p, "tampering") && !text::StartsWith(p, "unproven") &&
            !text::StartsWith(p, "anomaly"))
          row.problems.push_back(text::ZeroPad(s.number, 5) + " not healthy: " + p);
      }
    }
  }
  // The last verification: of which backup, and whether it held.
  for (auto b = backups.rbegin(); b != backups.rend(); ++b) {
    // Only the last backup that was verified or failed verification counts. A failure is not
    // marked once a later backup has passed.
    if (b->verified || b->verify_failed) {
      row.verified_number = b->summary.number;
      row.verified_passed = b->verified;
      row.verified = ListedTimeText(b->time);
      failed = b->verify_failed;
      if (failed) {
        row.problems.push_back(text::ZeroPad(b->summary.number, 5) + " verification failed");
      }
      break;
    }
  }
  const JudgedBackup* healthy = NewestHealthy(backups);
  if (healthy != nullptr) {
    std::optional<long long> when = s3::ParseIsoTime(healthy->time);
    // Age runs from the newest healthy backup, not the newest backup. Example: 129600 seconds
    // gives 1.5 days.
    row.age_days = when ? static_cast<double>(now - *when) / 86400.0 : kNoBackupAge;
  }
  if (tampering) row.marks.push_back("tampering");
  if (unproven) row.marks.push_back("unproven");
  if (anomaly) row.marks.push_back("anomaly");
  if (failed) row.marks.push_back("verification failed");
  if (newest == nullptr) {
    row.marks.push_back("no backup");
  } else if (!newest->healthy && !tampering && !anomaly && !failed) {
    row.marks.push_back(newest->summary.complete || newest->summary.has_record() ? "not healthy"
                                                                                 : "incomplete");
  }
  // Stale is checked only when a backup exists. With none healthy, the age stays at 1e9, so the
  // row is stale too.
  if (newest != nullptr && row.age_days > stale_days) row.marks.push_back("stale");
  // `mark` is the first of the marks, in the order they are added: tampering, unproven, anomaly,
  // verification failed, then the newest's state, then stale.
  if (!row.marks.empty()) row.mark = row.marks.front();
  return row;
}

// Marked rows come first, then older before newer, then by folder name. A stable sort keeps equal
// rows in their order.
void SortForAttention(std::vector<InstallationRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const InstallationRow& a, const InstallationRow& b) {
                     if (a.mark.empty() != b.mark.empty()) return !a.mark.empty();
                     if (a.age_days != b.age_days) return a.age_days > b.age_days;
                     return a.folder < b.folder;
                   });
}

namespace {

std::string JsonNumber(double v) {
  char buf[32];
  // Three decimals, e.g. 1.5 days becomes "1.500".
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

void WriteJson(const std::vector<InstallationRow>& rows, std::ostream& out) {
  out << "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    const InstallationRow& r = rows[i];
    // A newest number of 0 means no backup, and the newest's fields are written as null.
    bool has = r.newest_number != 0;
    out << (i ? ",\n " : "") << "{\"folder\": " << JsonText(r.folder)
        << ", \"newest\": " << (has ? std::to_string(r.newest_number) : "null")
        << ", \"date\": " << (has ? JsonText(r.newest_date) : "null")
        << ", \"age_days\": " << (has ? JsonNumber(r.age_days) : "null")
        << ", \"complete\": " << (has ? (r.complete ? "true" : "false") : "null")
        << ", \"healthy\": " << (has ? (r.healthy ? "true" : "false") : "null")
        << ", \"encrypted\": " << (has ? (r.encrypted ? "true" : "false") : "null")
        << ", \"backups\": " << r.backups << ", \"marks\": [";
    for (size_t k = 0; k < r.marks.size(); ++k) out << (k ? ", " : "") << JsonText(r.marks[k]);
    out << "], \"problems\": [";
    for (size_t k = 0; k < r.problems.size(); ++k)
      out << (k ? ", " : "") << JsonText(r.problems[k]);
    out << "], \"verified\": ";
    if (r.verified.empty()) {
      out << "null";
    } else {
      out << "{\"date\": " << JsonText(r.verified) << ", \"backup\": " << r.verified_number
          << ", \"passed\": " << (r.verified_passed ? "true" : "false") << "}";
    }
    // Lock and recipients are filled only by a deep report, so they appear only then.
    if (!r.lock.empty()) out << ", \"lock\": " << JsonText(r.lock);
    if (!r.recipients.empty()) {
      out << ", \"encrypted_to\": [";
      for (size_t k = 0; k < r.recipients.size(); ++k)
        out << (k ? ", " : "") << JsonText(r.recipients[k]);
      out << "]";
    }
    out << "}";
  }
  out << "]\n";
}

// "2026-12-13 00042 ok", "2026-12-13 00042 FAILED", or "-".
std::string VerifiedText(const InstallationRow& row) {
  if (row.verified.empty()) return "-";
  // The date part is the first 10 characters of the verification time.
  return row.verified.substr(0, 10) + " " + text::ZeroPad(row.verified_number, 5) +
         (row.verified_passed ? " ok" : " FAILED");
}

void WriteTable(const std::vector<InstallationRow>& rows, int stale_days, bool deep,
                std::ostream& out) {
  // Counts by each row's first mark only, printed in the map's alphabetical order.
  std::map<std::string, size_t> counts;
  for (const InstallationRow& r : rows) {
    if (!r.mark.empty()) ++counts[r.mark];
  }
  char line[400];
  std::snprintf(line, sizeof line, "%-12s  %-6s  %-19s  %8s  %12s  %-8s  %-9s  %7s  %-23s  %s%s\n",
                "installation", "newest", "date (UTC)", "age (d)", "size", "complete", "encrypted",
                "backups", "last verified", deep ? "lock of the newest  " : "", "mark");
  out << line;
  size_t marked = 0;
  for (const InstallationRow& row : rows) {
    marked += !row.mark.empty();
    bool has = row.newest_number != 0;
    // The lock column, and its header, appear only in a deep report.
    std::string lock = deep ? (row.lock.empty() ? "-" : row.lock) + "  " : "";
    std::snprintf(
        line, sizeof line, "%-12s  %-6s  %-19s  %8.1f  %12s  %-8s  %-9s  %7zu  %-23s  %s%s\n",
        ShowableText(row.folder).c_str(), has ? text::ZeroPad(row.newest_number, 5).c_str() : "-",
        has ? row.newest_date.c_str() : "-", has ? row.age_days : 0.0, Mib(row.size).c_str(),
        has ? (row.complete ? "yes" : "NO") : "-", has ? (row.encrypted ? "yes" : "no") : "-",
        row.backups, VerifiedText(row).c_str(), lock.c_str(), row.mark.c_str());
    out << line;
  }
  out << rows.size() << " installations, " << marked << " marked (older than " << stale_days
      << " days, incomplete, without a backup, tampering, an anomaly, or a failed verification)";
  for (const auto& [mark, n] : counts) out << "; " << mark << ": " << n;
  out << "\n";
  for (const InstallationRow& row : rows) {
    for (const std::string& why : row.problems)
      out << ShowableText(row.folder) << ": " << ShowableText(why) << "\n";
    for (const std::string& key : row.recipients)
      out << ShowableText(row.folder) << "'s newest backup is encrypted to " << ShowableText(key)
          << "\n";
  }
}

// What the service says of one object's lock (GetObjectRetention).
std::string LockOf(const Context& c, const std::string& key) {
  std::string reply;
  if (!c.s3->Request("GET", c.bucket, key, {{"retention", ""}}, {}, "", &reply)) {
    std::string why = c.s3->FailureText();
    // An object without retention, or a bucket without a lock.
    if (c.s3->LastStatusCode() == 404 && !text::Contains(why, "NoSuchKey")) return "none";
    return "cannot be read: " + why;
  }
  try {
    XmlDocument doc = XmlDocument::LoadString(reply);
    std::string mode, until;
    for (const XmlNode& n : doc.Root().Children()) {
      if (n.LocalName() == "Mode") mode = text::Trim(n.Text());
      if (n.LocalName() == "RetainUntilDate") until = text::Trim(n.Text());
    }
    // A reply without a Mode reads as "none".
    return mode.empty() ? "none" : mode + " until " + until;
  } catch (const std::exception&) {
    return "cannot be read: the reply is no retention";
  }
}

}  // namespace

int Report(const Context& c, const ReportRequest& r, std::ostream& out, std::ostream& err) {
  std::vector<InstallationRow> rows;
  {
    // The tally goes before the page is made: both at once would double
    // the report's memory at a fleet's size.
    FleetJudge judge(c.health, c.now, r.stale_days);
    try {
      // The installations, from a delimited listing (one entry a folder),
      // then every version of the bucket (its keys, where the service keeps
      // no versions), each folder judged as its last entry arrives.
      ListFolderPages(*c.s3, c.bucket, "", {"/", true}, [&](ListingPage& page) {
        for (const std::string& p : page.common_prefixes) judge.AddFolder(p);
      });
      try {
        ListVersionPages(*c.s3, c.bucket, "", [&](VersionsPage& page) {
          for (const ObjectVersion& v : page.versions) judge.Add(v);
        });
      } catch (const ListingError& e) {
        // Only 405 or 501 fall back to a plain listing, each object wrapped as a version. Any
        // other listing error ends the report.
        if (e.status != 405 && e.status != 501) throw;
        ListFolderPages(*c.s3, c.bucket, "", {"", true}, [&](ListingPage& page) {
          for (const ListedObject& o : page.objects) judge.Add({o, false, true});
        });
      }
    } catch (const std::exception& e) {
      err << "kestrune-admin: the report cannot be made: " << ListingFailureText(e) << "\n";
      // A listing failure exits with kBadRequest, the same status as a file that cannot be
      // written.
      return kBadRequest;
    }
    // The judge's scope ends here, so its tally is freed before the deep pass and the output.
    rows = judge.Rows();
  }
  if (r.deep) {
    // Each backup judged with its record too (its files' figures, the
    // shop's flag, the keys it is sealed to), and the newest one's lock.
    for (InstallationRow& row : rows) {
      // Rows without a backup have nothing to judge or lock to read.
      if (row.newest_number == 0) continue;
      try {
        FolderJudgement j = JudgeBackups(c, row.folder + "/", true, err);
        InstallationRow judged = RowOf(row.folder, j.backups, c.now, r.stale_days);
        const JudgedBackup* newest = j.backups.empty() ? nullptr : &j.backups.back();
        // The recipients come from the newest backup's record, or a note when that record cannot
        // be read.
        if (newest != nullptr && newest->summary.encrypted) {
          judged.recipients = newest->record
                                  ? newest->record->recipients
                                  : std::vector<std::string>{"(its record cannot be read)"};
        }
        row = std::move(judged);
      } catch (const CommandError& e) {
        // When judging fails, the listing-only row stays, with a problem added.
        row.problems.push_back("its backups cannot be read whole: " + e.message);
      }
      // The lock is read even when the deep judgement failed, as long as the row has a key.
      if (!row.newest_key.empty()) row.lock = LockOf(c, row.newest_key);
    }
    // Deep judging can change marks and ages, so the rows are sorted again.
    SortForAttention(rows);
  }
  if (r.json) {
    WriteJson(rows, out);
  } else {
    WriteTable(rows, r.stale_days, r.deep, out);
  }
  if (!r.prometheus.empty()) {
    try {
      // Beside the file under a name the collector skips (it reads *.prom
      // only), then renamed over it: never a half-written file.
      files::WriteFileWhole(r.prometheus, PrometheusText(rows));
    } catch (const std::exception& e) {
      err << "kestrune-admin: the metrics cannot be written: " << e.what() << "\n";
      return kBadRequest;
    }
  }
  if (!r.html.empty()) {
    LocalTime t = LocalTimeFromUnix(c.now);
    std::string generated =
        FormatShortDate(t) + " " + text::ZeroPad(t.hour, 2) + ":" + text::ZeroPad(t.minute, 2);
    // Written as it is made: a fleet's page is megabytes.
    try {
      files::WriteFileWhole(r.html, [&](const auto& write) {
        ReportPage(rows, c.bucket, generated, r.stale_days, write);
      });
    } catch (const std::exception& e) {
      err << "kestrune-admin: the page cannot be written: " << e.what() << "\n";
      return kBadRequest;
    }
  }
  bool marked = std::any_of(rows.begin(), rows.end(),
                            [](const InstallationRow& row) { return !row.mark.empty(); });
  // Any marked row makes the exit status kFailed, so a scheduled run can react to it.
  return marked ? kFailed : kOk;
}

}  // namespace kestrune::admin
