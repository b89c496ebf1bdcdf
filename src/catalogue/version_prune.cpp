/*
 * Turns a folder's version listing into the deletions of a prune. The backups are judged,
 * retention decides which numbers go, and every version and delete marker of each key that belongs
 * to a departing backup is listed for deletion, grouped by backup number. BackupOf ties a key's
 * name to a number, whether the name is a piece, a set record, a verification note or an
 * acceptance note.
 */
#include "catalogue/version_prune.h"

#include <algorithm>
#include <optional>
#include <set>

#include "platform/files.h"

namespace kestrune {

namespace {

// The backup a key of the folder belongs to: a piece, its record or an
// office note; nothing for any other key.
std::optional<int64_t> BackupOf(const std::string& name) {
  // A name that is no plain file name belongs to no backup, so its key is never deleted.
  if (!files::IsPlainFileName(name)) return std::nullopt;
  if (std::optional<PieceName> p = ParsePieceName(name)) return p->number;
  std::optional<std::string> base = ParseRecordName(name);
  if (!base) {
    if (std::optional<VerificationNote> v = ParseVerificationName(name)) base = v->base;
  }
  if (!base) base = ParseAcceptanceName(name);
  if (!base) return std::nullopt;
  // Records and notes give only a base. Adding ".exe" makes it a piece name, so the number is read
  // from it the same way as for a piece.
  std::optional<PieceName> p = ParsePieceName(*base + ".exe");
  return p ? std::optional<int64_t>(p->number) : std::nullopt;
}

}  // namespace

VersionPrunePlan PlanVersionPrune(const std::vector<ObjectVersion>& versions,
                                  const std::string& prefix,
                                  const std::map<std::string, PieceSet>& records,
                                  const VersionPruneRule& rule) {
  VersionPrunePlan plan;
  plan.backups = JudgeFolder(versions, prefix, records, rule.health);
  plan.retention = PlanRetention(plan.backups, rule.retention);
  std::set<int64_t> going(plan.retention.removed.begin(), plan.retention.removed.end());
  for (const JudgedBackup& b : plan.backups) {
    if (going.count(b.summary.number)) plan.removed.push_back(b.summary.base);
  }
  // Every entry of each key of a backup that goes, by key; a key's delete
  // markers after its versions.
  std::map<std::string, std::vector<const ObjectVersion*>> by_key;
  for (const ObjectVersion& v : versions) {
    const std::string& key = v.object.key;
    // Keys outside the folder, the folder's own marker key, and keys the listing could not name
    // exactly are never put up for deletion.
    if (!IsKeyOfFolder(key, prefix) || key == prefix || !v.object.exact) continue;
    std::optional<int64_t> n = BackupOf(KeyName(key));
    if (n && going.count(*n)) by_key[key].push_back(&v);
  }
  std::vector<std::string> keys;
  for (const auto& [key, list] : by_key) keys.push_back(key);
  // The map yields keys in name order; the stable sort groups them by backup number and keeps the
  // name order inside each backup.
  std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return BackupOf(KeyName(a)) < BackupOf(KeyName(b));
  });
  // Each key's versions come first, then its delete markers, each in listing order.
  for (const std::string& key : keys) {
    for (const ObjectVersion* v : by_key[key])
      if (!v->delete_marker) plan.deletes.push_back(*v);
    for (const ObjectVersion* v : by_key[key])
      if (v->delete_marker) plan.deletes.push_back(*v);
  }
  return plan;
}

}  // namespace kestrune
