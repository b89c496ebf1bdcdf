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

void FleetTally::AddFolder(const std::string& prefix) {
  if (!prefix.empty() && prefix.back() == '/') folders_[prefix.substr(0, prefix.size() - 1)];
}

void FleetTally::Add(const ListedObject& o) {
  size_t slash = o.key.find('/');
  if (slash == std::string::npos) return;
  std::string folder = o.key.substr(0, slash);
  std::map<int64_t, Backup>& backups = folders_[folder];
  std::string name = o.key.substr(slash + 1);
  // Only the names the uploader could have written count (catalogue/listing.h).
  if (name.find('/') != std::string::npos || !files::IsPlainFileName(name)) return;
  if (std::optional<VerificationNote> note = ParseVerificationName(name)) {
    Verification& v = verifications_[folder];
    if (v.when.empty() || TimeOrder(o.last_modified) > TimeOrder(v.when)) {
      v = {o.last_modified, ParsePieceName(note->base + ".exe")->number, note->passed};
    }
    return;
  }
  if (std::optional<std::string> base = ParseRecordName(name)) {
    Backup& b = backups[ParsePieceName(*base + ".exe")->number];
    if (b.base.empty()) b.base = *base;
    b.record = true;
    return;
  }
  std::optional<PieceName> piece = ParsePieceName(name);
  if (!piece) return;
  Backup& b = backups[piece->number];
  if (b.base.empty()) b.base = piece->base;
  if (piece->kind == PieceName::kKey) {
    b.encrypted = true;
  } else {
    b.pieces.push_back({piece->kind, piece->index, o.size});
  }
  b.total_size += o.size;
  // Two texts a backup: its newest LastModified and its oldest.
  if (b.newest.empty() || TimeOrder(o.last_modified) > TimeOrder(b.newest))
    b.newest = o.last_modified;
  if (b.oldest.empty() || TimeOrder(o.last_modified) < TimeOrder(b.oldest))
    b.oldest = o.last_modified;
}

std::vector<InstallationRow> FleetTally::Rows(uint64_t zip_part_size, std::time_t now,
                                              int stale_days) const {
  std::vector<InstallationRow> rows;
  rows.reserve(folders_.size());
  for (const auto& [folder, backups] : folders_) {
    InstallationRow row;
    row.folder = folder;
    row.age_days = kNoBackupAge;
    bool any = false;
    std::vector<SequencePoint> points;
    for (const auto& [number, b] : backups) {
      if (b.pieces.empty()) continue;  // a record alone is no backup
      any = true;
      points.push_back({number, b.oldest});
      ++row.backups;
      row.sizes.push_back({ListedTimeText(b.newest), b.total_size});
      std::vector<Ref> pieces = b.pieces;
      std::sort(pieces.begin(), pieces.end(), [](const Ref& x, const Ref& y) {
        return std::make_tuple(x.kind != PieceName::kStub, x.index) <
               std::make_tuple(y.kind != PieceName::kStub, y.index);
      });
      std::vector<PieceName> names;
      std::vector<uint64_t> sizes;
      for (const Ref& r : pieces) {
        names.push_back(PieceName{"", number, r.kind, r.index});
        sizes.push_back(r.size);
      }
      row.newest_number = number;
      row.newest_date = ListedTimeText(b.newest);
      row.size = b.total_size;
      row.complete = LooksComplete(names, sizes, zip_part_size);
      row.encrypted = b.encrypted;
      row.newest_key = folder + "/" +
                       (b.record ? SetRecordName(b.base)
                        : pieces[0].kind == PieceName::kPart
                            ? PartName(b.base, pieces[0].index)
                            : b.base + (pieces[0].kind == PieceName::kStub
                                            ? ".exe"
                                            : ".7z." + text::ZeroPad(pieces[0].index, 3)));
      std::optional<long long> when = s3::ParseIsoTime(b.newest);
      row.age_days = when ? static_cast<double>(now - *when) / 86400.0 : kNoBackupAge;
      row.newest_time = when ? static_cast<int64_t>(*when) : 0;
    }
    row.suspicious = SequenceMarks(points);
    if (auto v = verifications_.find(folder); v != verifications_.end()) {
      row.verified = ListedTimeText(v->second.when);
      row.verified_number = v->second.number;
      row.verified_passed = v->second.passed;
    }
    if (!row.suspicious.empty()) {
      row.mark = "suspicious";
    } else if (!any) {
      row.mark = "no backup";
    } else if (!row.complete) {
      row.mark = "incomplete";
    } else if (row.age_days > stale_days) {
      row.mark = "stale";
    }
    rows.push_back(std::move(row));
  }
  SortForAttention(rows);
  return rows;
}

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
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

void WriteJson(const std::vector<InstallationRow>& rows, std::ostream& out) {
  out << "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    const InstallationRow& r = rows[i];
    bool has = r.newest_number != 0;
    out << (i ? ",\n " : "") << "{\"folder\": " << JsonText(r.folder)
        << ", \"newest\": " << (has ? std::to_string(r.newest_number) : "null")
        << ", \"date\": " << (has ? JsonText(r.newest_date) : "null")
        << ", \"age_days\": " << (has ? JsonNumber(r.age_days) : "null")
        << ", \"complete\": " << (has ? (r.complete ? "true" : "false") : "null")
        << ", \"encrypted\": " << (has ? (r.encrypted ? "true" : "false") : "null")
        << ", \"backups\": " << r.backups << ", \"marks\": ["
        << (r.mark.empty() ? "" : JsonText(r.mark)) << "], \"suspicious\": [";
    for (size_t k = 0; k < r.suspicious.size(); ++k)
      out << (k ? ", " : "") << JsonText(r.suspicious[k]);
    out << "], \"verified\": ";
    if (r.verified.empty()) {
      out << "null";
    } else {
      out << "{\"date\": " << JsonText(r.verified) << ", \"backup\": " << r.verified_number
          << ", \"passed\": " << (r.verified_passed ? "true" : "false") << "}";
    }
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
  return row.verified.substr(0, 10) + " " + text::ZeroPad(row.verified_number, 5) +
         (row.verified_passed ? " ok" : " FAILED");
}

void WriteTable(const std::vector<InstallationRow>& rows, int stale_days, bool deep,
                std::ostream& out) {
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
      << " days, incomplete, without a backup, or suspicious)";
  for (const auto& [mark, n] : counts) out << "; " << mark << ": " << n;
  out << "\n";
  for (const InstallationRow& row : rows) {
    for (const std::string& why : row.suspicious)
      out << ShowableText(row.folder) << " is suspicious: " << why << "\n";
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
    if (c.s3->LastStatusCode == 404 && !text::Contains(why, "NoSuchKey")) return "none";
    return "cannot be read: " + why;
  }
  try {
    XmlDocument doc = XmlDocument::LoadString(reply);
    std::string mode, until;
    for (const XmlNode& n : doc.Root().Children()) {
      if (n.LocalName() == "Mode") mode = text::Trim(n.Text());
      if (n.LocalName() == "RetainUntilDate") until = text::Trim(n.Text());
    }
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
    FleetTally tally;
    try {
      // The installations, from a delimited listing (one entry a folder),
      // then every key of the bucket, each page tallied as it arrives.
      ListFolderPages(*c.s3, c.bucket, "", {"/", true}, [&](ListingPage& page) {
        for (const std::string& p : page.common_prefixes) tally.AddFolder(p);
      });
      ListFolderPages(*c.s3, c.bucket, "", {"", true}, [&](ListingPage& page) {
        for (const ListedObject& o : page.objects) tally.Add(o);
      });
    } catch (const std::exception& e) {
      err << "kestrune-admin: the report cannot be made: " << ListingFailureText(e) << "\n";
      return kBadRequest;
    }
    rows = tally.Rows(c.zip_part_size, c.now, r.stale_days);
  }
  if (r.deep) {
    for (InstallationRow& row : rows) {
      if (!row.newest_key.empty()) row.lock = LockOf(c, row.newest_key);
      if (row.encrypted && text::EndsWith(row.newest_key, ".set")) {
        MemoryStream body;
        std::optional<PieceSet> record;
        if (c.s3->GetObject(c.bucket, row.newest_key, body)) record = ParseSetRecord(body.data());
        row.recipients =
            record ? record->recipients : std::vector<std::string>{"(its record cannot be read)"};
      }
    }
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
  return marked ? kFailed : kOk;
}

}  // namespace kestrune::admin
