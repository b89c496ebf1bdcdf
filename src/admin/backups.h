// What the admin commands share about one installation's backups: its
// folder code checked, its backups listed, a backup's set record fetched,
// and what breaks a backup, each worded in English.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "catalogue/listing.h"
#include "localfiles/pieces.h"

namespace kestrune::admin {

// A failure of a command with the exit status it calls for.
struct CommandError {
  int status;
  std::string message;
};

// The folder ("ABCDE/") a folder-code argument names (its first five
// characters, as the uploader takes it); throws CommandError (status 2)
// when it names none.
std::string FolderPrefix(const std::string& argument);

// The backups of `prefix`, oldest first, from a listing that asks for
// URL-encoded keys; with `c.at`, from the versions current then (each
// object carrying its version_id). A key whose name is no plain file name
// but pretends to be a piece is named on `err`, escaped, and left alone.
// Throws CommandError (status 1) when the folder cannot be read.
std::vector<BackupSummary> ListBackups(const Context& c, const std::string& prefix,
                                       std::ostream& err);

// A folder's backups as the office judges them (catalogue/backup_health.h):
// from their versions where the service keeps versions, each key's first
// version authoritative; from the plain listing where it has no listing of
// versions (each object then its own first version).
struct FolderJudgement {
  std::vector<JudgedBackup> backups;  // oldest first
  std::vector<ObjectVersion> versions;  // what they were judged from
  bool versioned = false;
};
// With `read_records`, each backup's record (its first version) is read and
// judged with it. Keys that are no plain file names are named on `err`.
// Throws CommandError (status 1) when the folder cannot be listed.
FolderJudgement JudgeBackups(const Context& c, const std::string& prefix, bool read_records,
                             std::ostream& err);

// The backup numbered `number` (decimal text) among `backups` of `prefix`;
// throws CommandError (status 2) when the text is no number or names none.
const JudgedBackup& BackupNumbered(const std::vector<JudgedBackup>& backups,
                                   const std::string& number, const std::string& prefix);

// The English words for a listing that failed (the service's or the
// connection's reason).
std::string ListingFailureText(const std::exception& e);

// The set record of `b` as the bucket holds it; nothing when the backup has
// none or it does not read as one.
std::optional<PieceSet> FetchRecord(const Context& c, const BackupSummary& b);

// The password of `b` when it is encrypted (its key file listed), from the
// key file opened with `c.identities`; "" for a plain backup. Throws
// CommandError (status 1) when no identity was given, none opens it, or it
// cannot be fetched. `record` names the keys it is sealed to.
std::string SetPasswordOf(const Context& c, const BackupSummary& b,
                          const std::optional<PieceSet>& record);

// "YYYY-MM-DD HH:MM[:SS]" (UTC) as the S3 time of the last instant of that
// second ("2026-12-13T10:20:00.999Z"); nothing when it is no such time.
std::optional<std::string> AtTime(const std::string& text);

// A string as a JSON string, control characters escaped.
std::string JsonText(const std::string& s);
// "12.3 MiB".
std::string Mib(uint64_t bytes);

// What breaks `b`, naming the exact piece: by its record when there is
// one, else by the listing's rule; "" when it is complete.
std::string Shortfall(const BackupSummary& b, const std::optional<PieceSet>& record,
                      uint64_t zip_part_size);

}  // namespace kestrune::admin
