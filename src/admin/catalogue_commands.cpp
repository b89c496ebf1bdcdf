// encode, list and report: what the bucket holds, in text, JSON and a page.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>

#include "admin/admin.h"
#include "app/command_line.h"
#include "catalogue/remote_folder.h"
#include "localfiles/settings.h"
#include "platform/files.h"
#include "platform/text.h"
#include "s3/reply_rules.h"

namespace kestrune::admin {

namespace {

std::string Mib(uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

std::string JsonText(const std::string& s) {
  std::string out = "\"";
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

// The folder code as the uploader takes it (its first five characters), or
// why it names no folder.
std::string FolderOf(const std::string& argument, std::string& problem) {
  std::string code = text::Utf8Prefix(argument, 5);
  problem = FolderCodeProblem(code);
  return code;
}

}  // namespace

int Encode(std::istream& in, std::ostream& out, std::ostream& err) {
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.empty()) {
    err << "kestrune-admin: no credential on standard input\n";
    return kBadRequest;
  }
  out << EncodeCredential(line) << "\n";
  return kOk;
}

int List(const Context& c, const std::string& argument, bool json, std::ostream& out,
         std::ostream& err) {
  std::string problem;
  std::string folder = FolderOf(argument, problem);
  if (!problem.empty()) {
    err << "kestrune-admin: the folder code '" << ShowableText(folder) << "' " << problem << "\n";
    return kBadRequest;
  }
  std::vector<BackupSummary> backups;
  try {
    backups = SummarizeBackups(ListFolder(*c.s3, c.bucket, folder + "/", {"", true}).objects,
                               folder + "/", c.zip_part_size);
  } catch (const std::exception& e) {
    err << "kestrune-admin: " << e.what() << "\n";
    return kFailed;
  }
  if (backups.empty()) {
    err << "kestrune-admin: no backups in " << folder << "/ of bucket " << c.bucket << "\n";
    return kBadRequest;
  }
  std::reverse(backups.begin(), backups.end());  // newest first
  if (json) {
    out << "[";
    for (size_t i = 0; i < backups.size(); ++i) {
      const BackupSummary& b = backups[i];
      out << (i ? ",\n " : "") << "{\"number\": " << b.number << ", \"name\": " << JsonText(b.base)
          << ", \"newest\": " << JsonText(b.newest_modified)
          << ", \"packing\": " << (b.seven_zip ? "\"7-zip\"" : "\"zip\"")
          << ", \"pieces\": " << b.pieces.size() << ", \"size\": " << b.total_size
          << ", \"complete\": " << (b.complete ? "true" : "false") << "}";
    }
    out << "]\n";
    return kOk;
  }
  char line[200];
  std::snprintf(line, sizeof line, "%-8s  %-19s  %-13s  %6s  %12s  %s\n", "number",
                "newest piece (UTC)", "packing", "pieces", "size", "complete");
  out << line;
  for (const BackupSummary& b : backups) {
    std::snprintf(line, sizeof line, "%-8s  %-19s  %-13s  %6zu  %12s  %s\n",
                  text::ZeroPad(b.number, 5).c_str(), ListedTimeText(b.newest_modified).c_str(),
                  b.seven_zip ? "7-Zip volumes" : "zip parts", b.pieces.size(),
                  Mib(b.total_size).c_str(), b.complete ? "yes" : "NO");
    out << line;
  }
  return kOk;
}

std::vector<InstallationRow> ReportRows(const std::vector<std::string>& folders,
                                        const std::vector<ListedObject>& objects,
                                        uint64_t zip_part_size, std::time_t now, int stale_days) {
  // The listing comes in key order, so each folder's keys lie together.
  std::map<std::string, std::vector<ListedObject>> by_folder;
  for (const std::string& f : folders) by_folder[f];
  for (const ListedObject& o : objects) {
    size_t slash = o.key.find('/');
    if (slash != std::string::npos) by_folder[o.key.substr(0, slash + 1)].push_back(o);
  }
  std::vector<InstallationRow> rows;
  for (auto& [prefix, keys] : by_folder) {
    InstallationRow row;
    row.folder = prefix.substr(0, prefix.size() - 1);
    std::vector<BackupSummary> backups = SummarizeBackups(keys, prefix, zip_part_size);
    row.backups = backups.size();
    for (const BackupSummary& b : backups)
      row.sizes.push_back({ListedTimeText(b.newest_modified), b.total_size});
    if (backups.empty()) {
      row.mark = "no backup";
    } else {
      const BackupSummary& newest = backups.back();
      row.newest_number = newest.number;
      row.newest_date = ListedTimeText(newest.newest_modified);
      row.size = newest.total_size;
      row.complete = newest.complete;
      std::optional<long long> when = s3::ParseIsoTime(newest.newest_modified);
      row.age_days = when ? static_cast<double>(now - *when) / 86400.0 : 1e9;
      if (!row.complete) {
        row.mark = "incomplete";
      } else if (row.age_days > stale_days) {
        row.mark = "stale";
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

int Report(const Context& c, const ReportRequest& r, std::ostream& out, std::ostream& err) {
  std::vector<InstallationRow> rows;
  try {
    // The installations, from a delimited listing (one entry a folder, paged);
    // then every key of the bucket at once, rather than a listing a folder.
    std::vector<std::string> folders = ListFolder(*c.s3, c.bucket, "", {"/", true}).common_prefixes;
    FolderListing all = ListFolder(*c.s3, c.bucket, "", {"", true});
    rows = ReportRows(folders, all.objects, c.zip_part_size, c.now, r.stale_days);
  } catch (const std::exception& e) {
    err << "kestrune-admin: " << e.what() << "\n";
    return kFailed;
  }
  size_t marked = 0;
  char line[200];
  std::snprintf(line, sizeof line, "%-12s  %-6s  %-19s  %8s  %12s  %-8s  %7s  %s\n", "installation",
                "newest", "date (UTC)", "age (d)", "size", "complete", "backups", "mark");
  out << line;
  for (const InstallationRow& row : rows) {
    marked += !row.mark.empty();
    std::snprintf(line, sizeof line, "%-12s  %-6s  %-19s  %8.1f  %12s  %-8s  %7zu  %s\n",
                  ShowableText(row.folder).c_str(),
                  row.newest_number ? text::ZeroPad(row.newest_number, 5).c_str() : "-",
                  row.newest_date.empty() ? "-" : row.newest_date.c_str(),
                  row.newest_number ? row.age_days : 0.0, Mib(row.size).c_str(),
                  row.newest_number ? (row.complete ? "yes" : "NO") : "-", row.backups,
                  row.mark.c_str());
    out << line;
  }
  out << rows.size() << " installations, " << marked << " marked (older than " << r.stale_days
      << " days, incomplete, or without a backup)\n";
  if (!r.html.empty()) {
    LocalTime t = LocalTimeFromUnix(c.now);
    std::string generated =
        FormatShortDate(t) + " " + text::ZeroPad(t.hour, 2) + ":" + text::ZeroPad(t.minute, 2);
    try {
      files::OutputFile page(r.html);
      std::string html = ReportPage(rows, c.bucket, generated, r.stale_days);
      page.Write(html.data(), html.size());
      page.Close();
    } catch (const std::exception& e) {
      err << "kestrune-admin: " << e.what() << "\n";
      return kFailed;
    }
  }
  return marked > 0 ? kFailed : kOk;
}

}  // namespace kestrune::admin
