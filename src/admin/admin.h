// kestrune-admin: for the people around the uploader. It reads the bucket
// the uploaders write (never writing or deleting a remote object): it lists
// an installation's backups, restores one, and reports on every
// installation; and it encodes credentials for kestrune.ini.
#pragma once

#include <ctime>
#include <iosfwd>
#include <string>
#include <vector>

#include "catalogue/listing.h"
#include "s3/s3storage.h"

namespace kestrune::admin {

// Exit statuses.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;      // a restore that did not complete; a report with marks
inline constexpr int kBadRequest = 2;  // an unknown command or option, nothing to act on

// What every command that reads the bucket works with.
struct Context {
  TS3Storage* s3 = nullptr;
  std::string bucket = "custovel-varomel";
  uint64_t zip_part_size = 52428800;
  std::time_t now = 0;    // seconds since 1970, UTC
  bool terminal = false;  // standard output is a terminal: progress bars
};

// encode: the credential read from `in` (one line) in kestrune.ini's form.
int Encode(std::istream& in, std::ostream& out, std::ostream& err);

// list FOLDERCODE [--json]: the backups of one installation, newest first.
int List(const Context& c, const std::string& folder_code, bool json, std::ostream& out,
         std::ostream& err);

struct RestoreRequest {
  std::string folder_code;
  std::string which = "latest";  // a backup number, or "latest"
  std::string to;                // the folder to restore into; "" for ./QX7BACKUP-NNNNN
  bool overwrite = false;
  std::string seven_zip;  // the 7-Zip program, for a backup in 7-Zip volumes
};
// restore: downloads the backup's pieces (streamed, each checked against its
// ETag; pieces already on disk whole are kept, so a cut restore resumes),
// joins or lays them out, tests the archive and extracts its files.
int Restore(const Context& c, const RestoreRequest& r, std::ostream& out, std::ostream& err);

struct ReportRequest {
  int stale_days = 2;
  std::string html;  // a file for the page; "" for none
};
// report: every installation of the bucket, the stale and incomplete marked.
int Report(const Context& c, const ReportRequest& r, std::ostream& out, std::ostream& err);

// One installation as the report shows it. Pure data, for the page.
struct InstallationRow {
  std::string folder;         // the folder code
  int64_t newest_number = 0;  // 0: no backup
  std::string newest_date;    // "2026-12-07 02:30:00" (UTC)
  double age_days = 0;
  uint64_t size = 0;
  bool complete = false;
  size_t backups = 0;
  std::string mark;  // "", "stale", "incomplete", "no backup"
  std::vector<std::pair<std::string, uint64_t>>
      sizes;  // date and size of each backup, oldest first
};

// The rows of the report, from a whole bucket's listing.
std::vector<InstallationRow> ReportRows(const std::vector<std::string>& folders,
                                        const std::vector<ListedObject>& objects,
                                        uint64_t zip_part_size, std::time_t now, int stale_days);

// One self-contained page: no outside script, font or image. The table
// sorts by a click on a column's head; marked rows stand out; each row
// carries an inline SVG of its backups' sizes over time.
std::string ReportPage(const std::vector<InstallationRow>& rows, const std::string& bucket,
                       const std::string& generated, int stale_days);

}  // namespace kestrune::admin
