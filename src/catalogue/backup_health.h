// What the office may rely on in a folder: which backups are genuine and
// whole as far as the bucket can show, judged so that nothing a stolen shop
// key (or a shop whose .bak files were encrypted) can write makes the office
// trust, count or delete the wrong backups. One rule for prune, report,
// verify and restore. Pure.
//
// The first version is the backup. The uploader never writes different
// content to a key it wrote (a resend has the same size and ETag), so in a
// versioned bucket each key's first version is authoritative: the last
// entry for the key in ListObjectVersions' order (never the smallest
// LastModified: a multipart object's is its upload's start). A later version
// of another size or content, or a delete marker, is tampering; one of the
// same size whose ETag cannot be compared (a multipart ETag) is unproven
// until verify compares its MD5 with the record. A backup all of whose keys
// end in a delete marker, older than the folder's newest, is the uploader's
// own pruning (Prune=S in a versioned bucket).
//
// A healthy backup: its record is listed and every piece it names is listed
// with the record's size (a backup without a record, of an earlier version,
// keeps the listing's rule, but is never healthy once the folder has
// records); no tampering; its verification did not fail; and nothing
// anomalous against the healthy backup before it (HealthRule), unless the
// office accepted it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/listing.h"
#include "catalogue/versions.h"
#include "localfiles/pieces.h"

namespace kestrune {

struct Tampering {
  std::string key;
  std::string why;         // names the versions and their times
  bool unproven = false;   // same size, an ETag that cannot say: verify decides
  std::string version_id;  // the later version in question
};

struct HealthRule {
  uint64_t zip_part_size = 52428800;
  // A backup whose pieces hold less than this share of the healthy one
  // before it is anomalous.
  double min_size_share = 0.5;
  // A number more than this past the healthy one before it is out of the
  // sequence one uploader writes.
  int64_t max_number_step = 10;
};

struct JudgedBackup {
  BackupSummary summary;  // its first versions (each with its version_id in a versioned bucket)
  // When it was made: its record's first version's LastModified, else its
  // earliest piece's (an S3 time).
  std::string time;
  std::optional<PieceSet> record;  // the record's content, when the caller read it
  std::vector<Tampering> tampering;
  bool pruned_by_uploader = false;
  bool verify_failed = false;
  bool verified = false;
  bool accepted = false;  // the office's "genuine after all" (BASE.accepted)
  // Why it is not healthy, each with its rule and figures; empty when healthy.
  std::vector<std::string> problems;
  // The anomalies among them (against the healthy backup before it).
  std::vector<std::string> anomalies;
  bool healthy = false;
};

// The backups of a folder (`prefix`, "ABCDE/"), oldest first, from every
// version under it (a plain listing's objects are versions of their own:
// pass FirstVersionsOf). `records` holds the records' contents the caller
// read, by base. Keys whose names are no plain file names belong to no
// backup (catalogue/listing.h).
std::vector<JudgedBackup> JudgeFolder(const std::vector<ObjectVersion>& versions,
                                      const std::string& prefix,
                                      const std::map<std::string, PieceSet>& records,
                                      const HealthRule& rule);

// A plain listing as versions: each object its own first and only version.
std::vector<ObjectVersion> VersionsOfListing(const std::vector<ListedObject>& objects);

// The newest healthy backup; null when there is none.
const JudgedBackup* NewestHealthy(const std::vector<JudgedBackup>& backups);

// Whether the folder holds anything that stops the office from deleting:
// tampering (unproven included) or an anomaly not accepted. Each named.
std::vector<std::string> FolderBlocks(const std::vector<JudgedBackup>& backups);

}  // namespace kestrune
