// Pruning a folder over its versions, from the office: the backups judged
// (backup_health.h), the retention planned (retention.h), and the versions
// of each backup that goes listed for deletion, every one of its keys' and
// its office notes'. Pure.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "catalogue/backup_health.h"
#include "catalogue/retention.h"
#include "catalogue/versions.h"

namespace kestrune {

struct VersionPruneRule {
  RetentionRule retention;
  HealthRule health;
};

struct VersionPrunePlan {
  std::vector<JudgedBackup> backups;  // as judged, oldest first
  RetentionPlan retention;
  // The versions to delete (each with its version_id), in order: a backup's
  // keys one after the other, each key's versions before its delete markers.
  std::vector<ObjectVersion> deletes;
  std::vector<std::string> removed;  // the backups (bases) that go
};

// The plan for one folder (`prefix`, "ABCDE/") from every version under it
// (in ListObjectVersions' order) and the records' contents the caller read
// (by base). The folder's marker, keys of no backup and keys the listing
// could not name exactly are never touched; nothing at all when the folder
// is blocked.
VersionPrunePlan PlanVersionPrune(const std::vector<ObjectVersion>& versions,
                                  const std::string& prefix,
                                  const std::map<std::string, PieceSet>& records,
                                  const VersionPruneRule& rule);

}  // namespace kestrune
