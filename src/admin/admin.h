// kestrune-admin: for the people around the uploader. It reads the bucket
// the uploaders write: it lists an installation's backups (and their
// versions), restores one (also as it stood at a past moment), verifies
// them, and reports on every installation; and it encodes credentials for
// kestrune.ini. With the office's key it also protects the bucket (Object
// Lock, a policy that keeps shop keys from deleting), prunes over versions,
// and leaves each verification's result beside its set: the only remote
// writes and deletes it makes. Every text it shows is English.
#pragma once

#include <ctime>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/backup_health.h"
#include "catalogue/listing.h"
#include "localfiles/pieces.h"
#include "s3/s3storage.h"

namespace kestrune::admin {

// Exit statuses.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;  // a restore that did not complete; a report with marks
inline constexpr int kBadRequest =
    2;  // a request that cannot be done; a report that cannot be made

// What every command that reads the bucket works with.
struct Context {
  TS3Storage* s3 = nullptr;
  std::string bucket = "custovel-varomel";
  uint64_t zip_part_size = 52428800;
  std::time_t now = 0;    // seconds since 1970, UTC
  bool terminal = false;  // standard output is a terminal: progress bars
  // An S3 time ("2026-12-13T10:20:59.999Z"): the folders as they stood then,
  // from their versions; "" for now.
  std::string at;
  // The secrets of the --identity files, for encrypted backups; never shown.
  std::vector<std::string> identities;
  // What makes a backup healthy (catalogue/backup_health.h); --min-size.
  HealthRule health;
};

// encode: credentials in kestrune.ini's form. From a pipe, one credential
// (one line of `in`) is printed encoded; at a terminal the key id and the
// secret are asked for with the echo off. With `ini` both go into that
// file's [S3] section (created readable by its owner only, every other
// byte kept) and nothing secret is printed.
int Encode(const std::string& ini, std::istream& in, std::ostream& out, std::ostream& err);

// keygen FILE: a new age identity written to FILE (readable by its owner
// alone; an existing file is never replaced); its public key, for the shops'
// EncryptTo, goes to `out`.
int Keygen(const std::string& path, std::ostream& out, std::ostream& err);
// The secrets of age identity files (kestrune-admin keygen's or age-keygen's);
// nothing, with the reason in `error`, when one cannot be read or holds
// anything else. The secrets are never shown.
std::optional<std::vector<std::string>> LoadIdentities(const std::vector<std::string>& paths,
                                                       std::string& error);

// password FOLDERCODE NUMBER: the password of an encrypted backup, from its
// key file opened with the context's identities, so that a person can open
// the pieces with 7-Zip or bsdtar alone.
int Password(const Context& c, const std::string& folder_code, const std::string& number,
             std::ostream& out, std::ostream& err);

// list FOLDERCODE [--json]: the backups of one installation, newest first.
int List(const Context& c, const std::string& folder_code, bool json, std::ostream& out,
         std::ostream& err);
// list FOLDERCODE --versions: every version and delete marker of its keys.
int ListVersionsOf(const Context& c, const std::string& folder_code, std::ostream& out,
                   std::ostream& err);

struct RestoreRequest {
  std::string folder_code;
  std::string which = "latest";  // a backup number, or "latest"
  std::string to;                // the folder to restore into; "" for ./QX7BACKUP-NNNNN
  bool overwrite = false;
  std::string seven_zip;  // the 7-Zip program, for a backup in 7-Zip volumes
  // "first": each key's first version, the uploader's, whatever was written
  // over it since; "latest": the versions current now (as a plain listing).
  std::string version = "first";
};
// restore: checks the files in the way and the room on the disk first,
// downloads the backup's pieces (streamed, a cut download resumed with a
// Range; each checked against its record's MD5 or an ETag that is one;
// pieces already on disk whole are kept, so a cut restore resumes), reads
// the archive where its pieces lie and delivers every file that is whole,
// with its time; a damaged one is named and kept aside as NAME.damaged.
int Restore(const Context& c, const RestoreRequest& r, std::ostream& out, std::ostream& err);

struct VerifyRequest {
  std::string folder_code;
  std::string which;       // a backup number; "" for the newest; "all" for every one
  int sample_percent = 0;  // 1-99: that share of the pieces, and no archive test; 0: all
  std::string seven_zip;   // the 7-Zip program, for a backup in 7-Zip volumes
  std::string work = ".kestrune-verify";  // where 7-Zip volumes lie while they are tested
};
// verify: streams each piece of a backup and compares it with the set
// record (size, MD5); tests the archive (a zip's CRCs as it streams past,
// nothing written; 7-Zip volumes with "7z t" in a work folder, removed
// after). A whole check leaves its result beside the set
// (BASE.verified, or BASE.verify-failed), so that the report shows it from
// the listing; a sample leaves one only when something failed. Exit 0 only
// when everything held.
int Verify(const Context& c, const VerifyRequest& r, std::ostream& out, std::ostream& err);

struct ProtectRequest {
  std::vector<std::string> admins;  // --admin ARN, one or more
  std::vector<std::string> shops;   // --shops ARN, one or more
  std::string mode = "GOVERNANCE";  // the bucket's default retention
  int days = 30;
  bool per_object_retention = false;  // shop keys send their own lock headers
  bool per_folder = false;            // shop users named as their folder codes
  bool chunks = false;                // shops send pieces in chunks (ChunkMiB)
  bool dry_run = false;               // print the documents; change nothing
};
// protect: makes the bucket with Object Lock (or checks it), turns
// versioning on, sets the default retention (never weaker than the one in
// force) and writes the policy (policy.h); then reads everything back and
// says what holds. Exit 0 when all of it does.
int Protect(const Context& c, const ProtectRequest& r, std::ostream& out, std::ostream& err);

struct PruneRequest {
  std::vector<std::string> folders;  // folder codes; empty with `all`
  bool all = false;
  int keep_days = 30;   // no version younger goes
  int keep_newest = 2;  // healthy backups older than keep_days that always stay
  // The calendar: the newest healthy backup of each of the last N days,
  // ISO weeks, months and years (UTC); 0: none.
  int keep_daily = 0, keep_weekly = 0, keep_monthly = 0, keep_yearly = 0;
  bool dry_run = false;  // print the plan, each backup kept with why; delete nothing
  bool bypass_governance = false;
  // A version under a legal hold (which whoever wrote it may have set, with
  // a header on its PUT) has its hold lifted, then is deleted.
  bool lift_holds = false;
};
// prune: over each folder's versions (version_prune.h), deleting each
// version of the backups that go, a key's delete markers after its
// versions. A folder with anything suspicious is named and left whole.
// Exit 0 when every folder was pruned as planned and none is suspicious.
int Prune(const Context& c, const PruneRequest& r, std::ostream& out, std::ostream& err);

// accept FOLDERCODE NUMBER: the office's word that an anomalous backup is
// genuine (BASE.accepted beside its set). Tampering cannot be accepted.
int Accept(const Context& c, const std::string& folder_code, const std::string& number,
           std::ostream& out, std::ostream& err);

struct UploadsRequest {
  bool abort = false;
  int older_than_hours = 24;  // with `abort`: only uploads started that long ago; 0: all
};
// uploads [--abort]: every multipart upload the bucket keeps open (its
// key, age and id), and with --abort their end. Exit 1 when one could not
// be aborted, 2 when the service cannot list them.
int Uploads(const Context& c, const UploadsRequest& r, std::ostream& out, std::ostream& err);

struct ReportRequest {
  int stale_days = 2;
  std::string html;   // a file for the page; "" for none
  bool json = false;  // one JSON object an installation instead of the table
  // A file for the Prometheus text form, replaced whole; "" for none.
  std::string prometheus;
  bool deep = false;  // one request more an installation: the newest backup's lock
};
// report: every installation of the bucket, the stale and incomplete marked,
// marked ones first. Exit status 0 when none is marked, 1 when some are, 2
// when the report cannot be made (the service, the credentials).
int Report(const Context& c, const ReportRequest& r, std::ostream& out, std::ostream& err);

// One installation as the report shows it. Pure data, for the page.
struct InstallationRow {
  std::string folder;         // the folder code
  int64_t newest_number = 0;  // 0: no backup
  std::string newest_date;    // "2026-12-07 02:30:00" (UTC)
  int64_t newest_time = 0;    // the same in Unix seconds; 0 when unknown
  double age_days = 0;
  uint64_t size = 0;
  bool complete = false;
  bool encrypted = false;  // the newest backup's key file is listed
  bool healthy = false;     // the newest backup is healthy (catalogue/backup_health.h)
  size_t backups = 0;
  // Each kind of mark it carries, the gravest first: "tampering",
  // "unproven", "anomaly", "verification failed", "no backup",
  // "incomplete" or "not healthy" (of the newest backup), "stale" (no
  // healthy backup for longer than the report's days). `mark` is the first.
  std::vector<std::string> marks;
  std::string mark;
  std::vector<std::pair<std::string, uint64_t>>
      sizes;  // date and size of each backup, oldest first
  // What the marks stand for, each with its backup, rule and figures.
  std::vector<std::string> problems;
  // The newest verification note: when ("2026-12-13 10:20:30", UTC), of
  // which backup, and whether everything held; empty when never verified.
  std::string verified;
  int64_t verified_number = 0;
  bool verified_passed = false;
  // For --deep: the key whose lock stands for the newest backup's (its
  // record, or its first piece), and what the service says of it.
  std::string newest_key;
  std::string lock;  // "GOVERNANCE until 2027-01-12T10:20:30Z", "none", or why it cannot be read
  // For --deep: the public keys the newest backup's key file is sealed to,
  // from its record (a key the office does not know means a changed EncryptTo).
  std::vector<std::string> recipients;
};

// One installation's row from its judged backups (oldest first). Pure.
InstallationRow RowOf(const std::string& folder, const std::vector<JudgedBackup>& backups,
                      std::time_t now, int stale_days);

// A whole bucket's versions (or keys), judged folder by folder as its pages
// arrive: one folder's entries held at a time, then its row, so that memory
// stays flat in the number of keys.
class FleetJudge {
 public:
  FleetJudge(HealthRule health, std::time_t now, int stale_days)
      : health_(health), now_(now), stale_days_(stale_days) {}
  // A folder from a delimited listing ("ABCDE/"): an installation even
  // while it holds no backup.
  void AddFolder(const std::string& prefix);
  // The next entry, in the listing's (key) order.
  void Add(const ObjectVersion& v);
  // The rows, sorted for attention (SortForAttention).
  std::vector<InstallationRow> Rows();

 private:
  void Finish();

  HealthRule health_;
  std::time_t now_;
  int stale_days_;
  std::string folder_;
  std::vector<ObjectVersion> pending_;
  std::map<std::string, InstallationRow> rows_;
};

// Marked installations first, then by age, the oldest first ("no backup"
// counting as the oldest), then by folder.
void SortForAttention(std::vector<InstallationRow>& rows);

// One self-contained page: no outside script, font or image. The table
// sorts by a click on a column's head; marked rows stand out; each row
// carries an inline SVG of its backups' sizes over time. The page goes to
// `write` a piece at a time (a fleet's page is megabytes), in order.
void ReportPage(const std::vector<InstallationRow>& rows, const std::string& bucket,
                const std::string& generated, int stale_days,
                const std::function<void(const std::string&)>& write);

// The rows as Prometheus' text exposition format (the node exporter's
// textfile collector): kestrune_last_backup_timestamp_seconds,
// kestrune_backup_complete, kestrune_backups and kestrune_marked, each with
// a `folder` label, no sample timestamps.
std::string PrometheusText(const std::vector<InstallationRow>& rows);

}  // namespace kestrune::admin
