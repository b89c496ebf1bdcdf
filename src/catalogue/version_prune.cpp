#include "catalogue/version_prune.h"

#include <algorithm>
#include <map>
#include <optional>

#include "platform/clock.h"
#include "platform/text.h"

namespace kestrune {

namespace {

std::string Number(int64_t n) {
  return text::ZeroPad(n, 5);
}

// The backup a key of the folder belongs to: a piece, its record or a
// verification note; nothing for any other key.
std::optional<int64_t> BackupOf(const std::string& name) {
  if (std::optional<PieceName> p = ParsePieceName(name)) return p->number;
  std::optional<std::string> base = ParseRecordName(name);
  if (!base) {
    if (std::optional<VerificationNote> v = ParseVerificationName(name)) base = v->base;
  }
  if (!base) return std::nullopt;
  std::optional<PieceName> p = ParsePieceName(*base + ".exe");
  return p ? std::optional<int64_t>(p->number) : std::nullopt;
}

// "2026-12-13 10:20:30" of seconds since 1970, for the cut-off.
std::string S3TimeOf(std::time_t t) {
  LocalTime u = AddSeconds(LocalTime{}, static_cast<long long>(t));
  return text::ZeroPad(u.year, 4) + "-" + text::ZeroPad(u.month, 2) + "-" +
         text::ZeroPad(u.day, 2) + "T" + text::ZeroPad(u.hour, 2) + ":" +
         text::ZeroPad(u.minute, 2) + ":" + text::ZeroPad(u.second, 2) + ".000Z";
}

}  // namespace

std::vector<std::string> SequenceMarks(std::vector<SequencePoint> points) {
  std::sort(points.begin(), points.end(),
            [](const SequencePoint& a, const SequencePoint& b) { return a.number < b.number; });
  std::vector<std::string> marks;
  for (size_t i = 1; i < points.size(); ++i) {
    const SequencePoint& before = points[i - 1];
    const SequencePoint& p = points[i];
    if (p.number - before.number > kMaxNumberStep) {
      marks.push_back("backup " + Number(p.number) + " is " +
                      std::to_string(p.number - before.number) + " numbers past " +
                      Number(before.number));
      // What follows a jump follows the jump.
      for (size_t j = i + 1; j < points.size(); ++j) {
        marks.push_back("backup " + Number(points[j].number) + " follows the jump to " +
                        Number(p.number));
      }
      break;
    }
    if (TimeOrder(before.first_upload) > TimeOrder(p.first_upload)) {
      marks.push_back("backup " + Number(before.number) + " was first uploaded (" +
                      ListedTimeText(before.first_upload) + ") after " + Number(p.number) + " (" +
                      ListedTimeText(p.first_upload) + ")");
    }
  }
  return marks;
}

VersionPrunePlan PlanVersionPrune(const std::vector<ObjectVersion>& versions,
                                  const std::string& prefix, const VersionPruneRule& rule) {
  VersionPrunePlan plan;
  // Every version of each backup's keys, by number, then by key.
  std::map<int64_t, std::map<std::string, std::vector<const ObjectVersion*>>> backups;
  for (const ObjectVersion& v : versions) {
    const std::string& key = v.object.key;
    if (!IsKeyOfFolder(key, prefix) || key == prefix || !v.object.exact) continue;
    if (std::optional<int64_t> n = BackupOf(KeyName(key))) backups[*n][key].push_back(&v);
  }

  std::vector<SequencePoint> points;
  for (const auto& [number, keys] : backups) {
    SequencePoint point{number, ""};
    for (const auto& [key, list] : keys) {
      // Verification notes are the office's own, written once a verify.
      bool note = ParseVerificationName(KeyName(key)).has_value();
      if (list.size() > 1 && !note) {
        size_t markers = std::count_if(list.begin(), list.end(),
                                       [](const ObjectVersion* v) { return v->delete_marker; });
        plan.suspicious.push_back(KeyName(key) + " has " + std::to_string(list.size() - markers) +
                                  " version" + (list.size() - markers == 1 ? "" : "s") +
                                  (markers > 0 ? " and " + std::to_string(markers) +
                                                     " delete marker" + (markers == 1 ? "" : "s")
                                               : ""));
      }
      if (note || ParseRecordName(KeyName(key))) continue;
      for (const ObjectVersion* v : list) {
        if (!v->delete_marker &&
            (point.first_upload.empty() ||
             TimeOrder(v->object.last_modified) < TimeOrder(point.first_upload))) {
          point.first_upload = v->object.last_modified;
        }
      }
    }
    if (!point.first_upload.empty()) points.push_back(point);
  }
  for (std::string& mark : SequenceMarks(points)) plan.suspicious.push_back(std::move(mark));
  if (!plan.suspicious.empty()) return plan;

  // Completeness by the listing's rule, over what is current now.
  std::vector<ObjectVersion> all;
  for (const auto& [number, keys] : backups)
    for (const auto& [key, list] : keys)
      for (const ObjectVersion* v : list) all.push_back(*v);
  std::vector<BackupSummary> summaries =
      SummarizeBackups(ObjectsAt(all, "9999-12-31T23:59:59.999Z"), prefix, rule.zip_part_size);
  int complete = 0;
  int64_t oldest_kept = INT64_MAX;
  for (auto b = summaries.rbegin(); b != summaries.rend() && complete < rule.keep_newest; ++b) {
    if (b->complete) {
      ++complete;
      oldest_kept = b->number;
    }
  }
  if (complete < rule.keep_newest) return plan;  // too few whole backups to spare any

  std::string cut_off =
      TimeOrder(S3TimeOf(rule.now - static_cast<std::time_t>(rule.keep_days) * 86400));
  for (const auto& [number, keys] : backups) {
    if (number >= oldest_kept) break;
    std::string base;
    bool young = false;
    for (const auto& [key, list] : keys) {
      for (const ObjectVersion* v : list) young |= TimeOrder(v->object.last_modified) > cut_off;
      if (std::optional<PieceName> p = ParsePieceName(KeyName(key))) base = p->base;
    }
    if (base.empty()) base = "BACKUP-" + Number(number);
    if (young) {
      plan.kept_young.push_back(base);
      continue;
    }
    plan.removed.push_back(base);
    for (const auto& [key, list] : keys) {
      for (const ObjectVersion* v : list)
        if (!v->delete_marker) plan.deletes.push_back(*v);
      for (const ObjectVersion* v : list)
        if (v->delete_marker) plan.deletes.push_back(*v);
    }
  }
  return plan;
}

}  // namespace kestrune
