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
#include "platform/files.h"
#include "platform/text.h"
#include "s3/reply_rules.h"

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
  if (name.find('/') != std::string::npos) return;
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
  b.pieces.push_back({piece->kind, piece->index, o.size});
  b.total_size += o.size;
  // One text a backup: its newest LastModified.
  b.newest = std::max(b.newest, o.last_modified);
}

std::vector<InstallationRow> FleetTally::Rows(uint64_t zip_part_size, std::time_t now,
                                              int stale_days) const {
  std::vector<InstallationRow> rows;
  for (const auto& [folder, backups] : folders_) {
    InstallationRow row;
    row.folder = folder;
    row.age_days = kNoBackupAge;
    bool any = false;
    for (const auto& [number, b] : backups) {
      if (b.pieces.empty()) continue;  // a record alone is no backup
      any = true;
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
      std::optional<long long> when = s3::ParseIsoTime(b.newest);
      row.age_days = when ? static_cast<double>(now - *when) / 86400.0 : kNoBackupAge;
    }
    if (!any) {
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
        << ", \"backups\": " << r.backups << ", \"marks\": ["
        << (r.mark.empty() ? "" : JsonText(r.mark)) << "]}";
  }
  out << "]\n";
}

void WriteTable(const std::vector<InstallationRow>& rows, int stale_days, std::ostream& out) {
  std::map<std::string, size_t> counts;
  for (const InstallationRow& r : rows) {
    if (!r.mark.empty()) ++counts[r.mark];
  }
  char line[200];
  std::snprintf(line, sizeof line, "%-12s  %-6s  %-19s  %8s  %12s  %-8s  %7s  %s\n", "installation",
                "newest", "date (UTC)", "age (d)", "size", "complete", "backups", "mark");
  out << line;
  size_t marked = 0;
  for (const InstallationRow& row : rows) {
    marked += !row.mark.empty();
    bool has = row.newest_number != 0;
    std::snprintf(
        line, sizeof line, "%-12s  %-6s  %-19s  %8.1f  %12s  %-8s  %7zu  %s\n",
        ShowableText(row.folder).c_str(), has ? text::ZeroPad(row.newest_number, 5).c_str() : "-",
        has ? row.newest_date.c_str() : "-", has ? row.age_days : 0.0, Mib(row.size).c_str(),
        has ? (row.complete ? "yes" : "NO") : "-", row.backups, row.mark.c_str());
    out << line;
  }
  out << rows.size() << " installations, " << marked << " marked (older than " << stale_days
      << " days, incomplete, or without a backup)";
  for (const auto& [mark, n] : counts) out << "; " << mark << ": " << n;
  out << "\n";
}

}  // namespace

int Report(const Context& c, const ReportRequest& r, std::ostream& out, std::ostream& err) {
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
  std::vector<InstallationRow> rows = tally.Rows(c.zip_part_size, c.now, r.stale_days);
  if (r.json) {
    WriteJson(rows, out);
  } else {
    WriteTable(rows, r.stale_days, out);
  }
  if (!r.html.empty()) {
    LocalTime t = LocalTimeFromUnix(c.now);
    std::string generated =
        FormatShortDate(t) + " " + text::ZeroPad(t.hour, 2) + ":" + text::ZeroPad(t.minute, 2);
    try {
      std::string html = ReportPage(rows, c.bucket, generated, r.stale_days);
      files::WriteFileWhole(r.html, html);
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
