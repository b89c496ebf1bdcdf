// Pruning a folder over its versions, from the office, built so that what
// a stolen shop key can upload (fake backups with high numbers, fake
// records, new versions of real pieces) cannot make it delete real data:
// anything that does not fit the installation's history stops the folder's
// pruning and is named instead. Pure.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "catalogue/versions.h"

namespace kestrune {

// A number more than this past the one before it is out of the sequence
// that one uploader, numbering each backup after the last, writes.
inline constexpr int64_t kMaxNumberStep = 10;

// One backup as the sequence rule sees it: its number and when its first
// piece arrived (an S3 time, the service's own clock).
struct SequencePoint {
  int64_t number = 0;
  std::string first_upload;
};
// What is out of the sequence, each named with why: a number far past the
// one before it (and every number after that), or a number uploaded after
// a higher one. Empty when the history fits.
std::vector<std::string> SequenceMarks(std::vector<SequencePoint> points);

struct VersionPruneRule {
  std::time_t now = 0;  // seconds since 1970, UTC
  int keep_days = 30;   // nothing younger goes
  int keep_newest = 2;  // complete backups that always stay
  uint64_t zip_part_size = 52428800;
};

struct VersionPrunePlan {
  // Why the folder is not pruned; deletes is then empty.
  std::vector<std::string> suspicious;
  // The versions to delete (each with its version_id), in order: a backup's
  // keys one after the other, each key's versions before its delete markers.
  std::vector<ObjectVersion> deletes;
  std::vector<std::string> removed;     // the backups (bases) that go
  std::vector<std::string> kept_young;  // old enough by rank, but younger than keep_days
};

// The plan for one folder (`prefix`, "ABCDE/") from every version under it.
// A key of a backup with more than one version (a delete marker counts) is
// suspicious, as is anything SequenceMarks names. Otherwise the backups
// older than the newest `keep_newest` complete ones go, each whole and only
// when every version of it is older than `keep_days`. The folder's marker,
// keys of no backup and keys the listing could not name exactly are never
// touched.
VersionPrunePlan PlanVersionPrune(const std::vector<ObjectVersion>& versions,
                                  const std::string& prefix, const VersionPruneRule& rule);

}  // namespace kestrune
