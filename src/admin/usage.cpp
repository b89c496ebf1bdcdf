// What kestrune-admin --help and COMMAND --help print.
#include <map>
#include <string>

#include "admin/commands.h"

namespace kestrune::admin {
namespace {

// Help texts keyed by command name. The empty key holds the general usage, and the other keys are
// the eleven commands that text lists: encode, keygen, list, restore, password, verify, protect,
// prune, accept, uploads and report. std::less<> makes the comparator transparent, so UsageOf can
// look a std::string_view up without building a std::string. Each text ends in a newline. A new
// command needs its line in the general text as well as its own entry here. Being an ordered map,
// iteration yields "" first and then the commands alphabetically.
const std::map<std::string, std::string, std::less<>> kUsage = {
    {"",
     "Usage: kestrune-admin [--config FILE] [--bucket NAME] [--min-size PERCENT] COMMAND ...\n"
     "\n"
     "Commands:\n"
     "  encode [--ini FILE]            credentials in kestrune.ini's form, or into FILE\n"
     "  keygen FILE                    a new office identity for encrypted backups\n"
     "  password FOLDERCODE NUMBER --identity FILE\n"
     "                                 the password of an encrypted backup\n"
     "  list FOLDERCODE [--json|--versions]\n"
     "                                 the backups of one installation, newest first\n"
     "  restore FOLDERCODE [NUMBER|latest] [--to DIR] [--overwrite] [--at TIME]\n"
     "          [--version first|latest] [--identity FILE]\n"
     "                                 one backup's files, downloaded, checked, extracted\n"
     "  verify FOLDERCODE [NUMBER|--all] [--sample PERCENT] [--identity FILE]\n"
     "                                 pieces against their record, the archive tested\n"
     "  report [--stale-days N] [--html FILE] [--json] [--prometheus FILE] [--deep]\n"
     "                                 every installation of the bucket, the stale marked\n"
     "  protect --admin ARN --shops ARN [--mode M] [--days N] [--per-folder] [--dry-run]\n"
     "                                 Object Lock, versioning and a put-only policy\n"
     "  prune (FOLDERCODE...|--all) [--keep N] [--keep-daily D] [--keep-weekly W]\n"
     "        [--keep-monthly M] [--keep-yearly Y] [--dry-run] [--bypass-governance]\n"
     "        [--lift-holds]           old backups deleted over versions, fakes named\n"
     "  accept FOLDERCODE NUMBER       an anomalous backup is genuine after all\n"
     "  uploads [--abort [--older-than HOURS]]\n"
     "                                 multipart uploads left open, and their end\n"
     "\n"
     "The service and its credentials are those of [S3] in ./kestrune.ini (or --config\n"
     "FILE); the bucket is custovel-varomel (or --bucket NAME). Only protect, prune,\n"
     "accept and verify (its result beside the set) write or delete in the bucket; they\n"
     "want the office's key. --min-size PERCENT: a backup under that share of the\n"
     "healthy one before it is anomalous (50 unless told). COMMAND --help says more.\n"
     "\n"
     "Exit status: 0 done; 1 a restore that did not complete (or delivered a damaged\n"
     "file), a verification that failed, a prune that met something suspicious or\n"
     "could not delete, or a report that marks an installation; 2 a request that\n"
     "cannot be done (an unknown command or option, a folder or backup that does not\n"
     "exist, files in the way, too little room, a weaker lock) or a report that cannot\n"
     "be made (the service, the credentials, the settings).\n"},
    {"encode",
     "Usage: kestrune-admin encode --ini FILE\n"
     "       kestrune-admin encode < credential\n"
     "\n"
     "With --ini, asks for the access key id and the secret key (typed or pasted,\n"
     "never shown) and writes both, encoded, into the [S3] section of FILE: created\n"
     "readable by its owner alone when missing, every other byte kept when not.\n"
     "Nothing secret is printed. Without --ini, at a terminal it asks for both and\n"
     "prints them encoded; from a pipe or a file it reads one credential and prints\n"
     "it encoded. The encoded form is only an obfuscation: keep it as secret as the\n"
     "credential itself.\n"},
    {"keygen",
     "Usage: kestrune-admin keygen FILE\n"
     "\n"
     "Writes a new identity for encrypted backups to FILE, in age's format and\n"
     "readable by its owner alone (an existing FILE is never replaced), and prints its\n"
     "public key (age1...): the value for EncryptTo in the shops' kestrune.ini. Keep\n"
     "FILE, and a copy of it offline: a backup made for that public key opens with it\n"
     "alone. Identity files of age-keygen serve as well.\n"},
    {"list",
     "Usage: kestrune-admin list FOLDERCODE [--json|--versions]\n"
     "\n"
     "The backups of one installation, newest first: number, date and time of its\n"
     "newest piece (UTC), packing (zip parts or 7-Zip volumes), pieces, total size, and\n"
     "whether the set looks complete from the listing alone. --json for scripts.\n"
     "--versions lists every version and delete marker of the folder's keys instead\n"
     "(a versioned bucket): what restore --at can bring back.\n"},
    {"restore",
     "Usage: kestrune-admin restore FOLDERCODE [NUMBER|latest] [--to DIR] [--overwrite]\n"
     "\n"
     "Restores a backup into DIR (by default a new folder named after it): the newest\n"
     "complete one when no number is given, saying why a newer one was passed over.\n"
     "Before anything is downloaded, files of the same names in DIR are refused\n"
     "(unless --overwrite) and the room on the disk is checked: it needs about the\n"
     "pieces' size plus the files' size. Each piece is checked against its set\n"
     "record's MD5 (or an ETag that is one); a download cut on the way resumes from\n"
     "where it stopped, and pieces downloaded whole are kept, so a restore run again\n"
     "resumes. Every file that is whole arrives, with its time; a damaged one is named\n"
     "and kept as NAME.damaged, and the exit status is then 1.\n"
     "--at \"YYYY-MM-DD HH:MM[:SS]\" (UTC) restores the backup as it stood then, from\n"
     "the versions current at that moment: a piece overwritten or deleted since comes\n"
     "back from its older version.\n"
     "--identity FILE (repeatable) opens an encrypted backup: the office's identity\n"
     "file (kestrune-admin keygen's or age-keygen's) whose public key the shop's\n"
     "EncryptTo names.\n"},
    {"password",
     "Usage: kestrune-admin password FOLDERCODE NUMBER --identity FILE [--identity FILE]\n"
     "\n"
     "Prints the password of an encrypted backup, opened from its key file with the\n"
     "identity, so that its pieces open with standard tools alone: \"7z x\" on the\n"
     "first volume or the joined zip parts, or \"bsdtar --passphrase\" on the joined\n"
     "zip parts. Info-ZIP's unzip cannot open them (AES).\n"},
    {"verify",
     "Usage: kestrune-admin verify FOLDERCODE [NUMBER|--all] [--sample PERCENT]\n"
     "\n"
     "Streams each piece of the newest backup (or NUMBER, or every backup) and compares\n"
     "it with the set record the shop uploaded (size and MD5: an overwritten piece\n"
     "fails even with its own ETag), and tests the archive: a zip's CRCs as its bytes\n"
     "pass, nothing written to disk; 7-Zip volumes with \"7z t\" in a work folder that\n"
     "is removed after. The result is left beside the set as BASE.verified (or\n"
     "BASE.verify-failed), so that the report shows when each installation was last\n"
     "verified. --sample PERCENT checks that share of the pieces at random and tests\n"
     "no archive; it leaves a result only when something failed. An encrypted backup's\n"
     "archive is tested with the password from its key file (--identity FILE); without\n"
     "one only its pieces are compared.\n"
     "Exit status: 0 everything held, 1 something did not.\n"},
    {"protect",
     "Usage: kestrune-admin protect --admin ARN [--admin ARN] --shops ARN [--shops ARN]\n"
     "                              [--mode GOVERNANCE|COMPLIANCE] [--days N]\n"
     "                              [--per-object-retention] [--per-folder] [--chunks]\n"
     "                              [--dry-run]\n"
     "\n"
     "With the office's key: makes the bucket with Object Lock (or checks it), turns\n"
     "versioning on, locks every new object for N days by default (GOVERNANCE, 30 days\n"
     "unless told; ObjectLockDays when set), and writes a bucket policy: the --admin\n"
     "principals may do anything; the --shops principals may put (only with\n"
     "x-amz-acl: bucket-owner-full-control), read, list and abort uploads; nobody but\n"
     "the office deletes objects or versions, bypasses governance, or changes the\n"
     "bucket's policy, lifecycle, versioning or lock. --per-object-retention lets shop\n"
     "keys set retention (ObjectLock GOVERNANCE or COMPLIANCE in their kestrune.ini);\n"
     "--per-folder limits each shop user, named as its folder code, to its folder\n"
     "where the service takes policy variables. --chunks, for shops with ChunkMiB:\n"
     "a chunk and the completion of an upload carry no ACL (it goes with the upload's\n"
     "start), so a put is refused only when it names another canned ACL; a put\n"
     "without one then passes, and the owner holds it only in its own account (or\n"
     "where the bucket enforces the owner's ownership). Everything is read back and each rule\n"
     "is said to hold or not. A lock weaker than the one in force is refused.\n"
     "--dry-run prints the documents and changes nothing.\n"},
    {"prune",
     "Usage: kestrune-admin prune (FOLDERCODE...|--all) [--keep N] [--keep-daily D]\n"
     "                            [--keep-weekly W] [--keep-monthly M] [--keep-yearly Y]\n"
     "                            [--dry-run] [--bypass-governance] [--lift-holds]\n"
     "\n"
     "With the office's key: deletes old backups version by version, by a rule that\n"
     "what a stolen shop key can upload cannot steer. Each key's first version is the\n"
     "backup. Nothing younger than KeepDays goes ([S3] of kestrune.ini; ObjectLockDays,\n"
     "or 30, unless set); the newest N healthy backups older than that always stay (2\n"
     "unless told), whatever was uploaded since; the calendar keeps the newest healthy\n"
     "backup of each of the last D days, W ISO weeks, M months and Y years (UTC;\n"
     "KeepDaily, KeepWeekly, KeepMonthly, KeepYearly in [S3]; none unless told). A\n"
     "backup whose verification failed is kept and never counted. A folder with\n"
     "tampering (a key written over, a delete marker) or an anomalous backup the\n"
     "office has not accepted (kestrune-admin accept) is named and nothing of it is\n"
     "deleted. --dry-run prints the plan: each backup kept, with why, and each that\n"
     "would go. Versions still under a GOVERNANCE lock are deleted only with\n"
     "--bypass-governance; COMPLIANCE locks are never shortened. A version under a\n"
     "legal hold (a PUT may set one, whoever sent it) is named; --lift-holds lifts the\n"
     "hold of each version the prune deletes, then deletes it.\n"},
    {"accept",
     "Usage: kestrune-admin accept FOLDERCODE NUMBER\n"
     "\n"
     "With the office's key: says that backup NUMBER of the folder is genuine although\n"
     "it looked anomalous (a size drop, a switch of mode or keys, files that look\n"
     "encrypted, the shop's own flag). It leaves BASE.accepted beside the set: the\n"
     "backup then counts as healthy, prune goes on in the folder, the report stops\n"
     "marking it, and the shop's runs stop ending with status 1 for it. Tampering\n"
     "(a key written over) cannot be accepted.\n"},
    {"uploads",
     "Usage: kestrune-admin uploads [--abort [--older-than HOURS]]\n"
     "\n"
     "Lists the multipart uploads the bucket keeps open (shops with ChunkMiB send\n"
     "pieces in chunks): key, how long ago it started, upload id. A shop's run aborts\n"
     "those of its own folder that no record of it names; uploads whose shop stopped\n"
     "running stay, and their chunks are stored and billed. --abort ends every listed\n"
     "upload started at least HOURS ago (24 unless told; 0 for all, also a shop's\n"
     "upload in flight, which its next run then starts afresh).\n"
     "Exit status: 0 done, 1 an upload could not be aborted, 2 no listing.\n"},
    {"report",
     "Usage: kestrune-admin report [--stale-days N] [--html FILE] [--json]\n"
     "                             [--prometheus FILE] [--deep]\n"
     "\n"
     "Every installation of the bucket, marked ones first (then the oldest first):\n"
     "its newest backup, its date and age in days, its size, whether it looks\n"
     "complete, how many backups the folder holds. An installation whose newest\n"
     "backup is older than N days (default 2), incomplete, or missing is marked.\n"
     "An installation whose backup numbers or dates are out of sequence is marked\n"
     "suspicious; the last verification (kestrune-admin verify) is shown.\n"
     "--json prints one object an installation instead of the table; --html writes\n"
     "one self-contained page (a search box, a filter for marked ones, sortable\n"
     "columns, a chart of each installation's backup sizes). --deep asks the service\n"
     "for the lock of each installation's newest backup (a request each).\n"
     "--prometheus writes the node exporter's textfile form (gauges\n"
     "kestrune_last_backup_timestamp_seconds, kestrune_backup_complete,\n"
     "kestrune_backups, kestrune_marked, by folder), replacing FILE whole.\n"
     "Exit status: 0 none marked, 1 some marked, 2 the report cannot be made.\n"},
};

}  // namespace

// Returns the help text of command, or nullptr when none is known, so that a caller can tell an
// unknown command from one that has help. The pointer refers to the map's own string, which lives
// as long as the program because kUsage is a namespace-scope constant.
const std::string* UsageOf(std::string_view command) {
  // The match is exact and case-sensitive: "Verify" or "verify " finds nothing, while "" finds the
  // general usage.
  auto it = kUsage.find(command);
  return it == kUsage.end() ? nullptr : &it->second;
}

}  // namespace kestrune::admin
