/*
 * Judges each backup in a bucket folder from the versions of its keys. It rebuilds every key's
 * history and sets aside the office's verification and acceptance notes. The remaining first
 * versions are summarised into backups, and each is checked for later versions that alter a first
 * one, for incompleteness, for a failed verification and for anomalies against the newest healthy
 * backup before it. Judging takes two passes, because anomalies need that previous healthy backup,
 * and only a backup with no problems becomes the baseline. NewestHealthy and FolderBlocks read the
 * judged list afterwards.
 */
#include "catalogue/backup_health.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "localfiles/sampling.h"
#include "platform/files.h"
#include "platform/text.h"

namespace kestrune {

namespace {

// Bytes in mebibytes with one decimal: 1,572,864 gives "1.5 MiB".
std::string Mib(uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

std::string Number(int64_t n) {
  return text::ZeroPad(n, 5);
}

// One key's history: its first version (the authoritative one) and what
// came after it, oldest first.
struct KeyHistory {
  // The version everything is compared against: later versions that differ from it are what Judge
  // reports.
  ListedObject first;
  std::vector<ObjectVersion> later;
  bool ends_deleted = false;  // its newest entry is a delete marker
};

// Keeps only exact entries of plain file names directly inside the prefix, so nested keys and the
// folder key itself never become backups.
std::map<std::string, KeyHistory> Histories(const std::vector<ObjectVersion>& versions,
                                            const std::string& prefix) {
  // Document order: by key, each key's newest entry first.
  std::map<std::string, std::vector<const ObjectVersion*>> by_key;
  for (const ObjectVersion& v : versions) {
    const std::string& key = v.object.key;
    if (!IsKeyOfFolder(key, prefix) || key == prefix || !v.object.exact) continue;
    std::string name = key.substr(prefix.size());
    if (name.find('/') != std::string::npos || !files::IsPlainFileName(name)) continue;
    by_key[key].push_back(&v);
  }
  std::map<std::string, KeyHistory> out;
  for (const auto& [key, list] : by_key) {
    // The first version: the oldest entry that is no delete marker.
    size_t first = list.size();
    // Scanning from the oldest end: for [marker, v2, v1], first is v1, later becomes [v2, marker]
    // and ends_deleted is true. Delete markers older than the first version are dropped.
    for (size_t i = list.size(); i-- > 0;) {
      if (!list[i]->delete_marker) {
        first = i;
        break;
      }
    }
    if (first == list.size()) continue;  // only delete markers: nothing was ever there
    KeyHistory h;
    h.first = list[first]->object;
    for (size_t i = first; i-- > 0;) h.later.push_back(*list[i]);
    h.ends_deleted = list.front()->delete_marker;
    out[key] = std::move(h);
  }
  return out;
}

std::string At(const std::string& s3_time) {
  return ListedTimeText(s3_time);
}

// What a later version of a key is, against its first and, for a piece,
// what its record says (its MD5).
std::optional<Tampering> Judge(const std::string& key, const KeyHistory& h,
                               const std::string& record_md5) {
  // The record's MD5 is the reference when it is known. Otherwise the first version's ETag is
  // used, but only when it looks like an MD5, and there is no reference when neither applies.
  std::string reference = !record_md5.empty()       ? record_md5
                          : LooksLikeMd5(h.first.etag) ? h.first.etag
                                                       : "";
  // The first later version that differs decides the result, while versions that match by MD5 or
  // by equal ETag are skipped.
  for (const ObjectVersion& v : h.later) {
    const ListedObject& o = v.object;
    std::string name = KeyName(key);
    if (v.delete_marker) {
      return Tampering{key, name + ": a delete marker (" + At(o.last_modified) +
                                ") over its first version (" + At(h.first.last_modified) + ")",
                       false, o.version_id};
    }
    if (o.size != h.first.size) {
      return Tampering{key,
                       name + ": a version of " + std::to_string(o.size) + " bytes (" +
                           At(o.last_modified) + ") after the first, of " +
                           std::to_string(h.first.size) + " (" + At(h.first.last_modified) + ")",
                       false, o.version_id};
    }
    std::string etag = text::ToLowerAscii(o.etag);
    // An MD5-like ETag is compared only when a reference exists; otherwise the check falls back to
    // equality with the first ETag, ignoring case.
    if (LooksLikeMd5(etag) && !reference.empty()) {
      if (etag != reference) {
        return Tampering{key,
                         name + ": a version of other content (" + At(o.last_modified) +
                             ") after the first (" + At(h.first.last_modified) + ")",
                         false, o.version_id};
      }
      continue;  // the same bytes sent again
    }
    if (!etag.empty() && etag == text::ToLowerAscii(h.first.etag)) continue;
    // Same size but no comparable ETag: the finding is marked unproven, which JudgeFolder reports
    // as "unproven" rather than tampering.
    return Tampering{key,
                     name + ": a version of the same size (" + At(o.last_modified) +
                         ") whose ETag cannot be compared with the first; verify decides",
                     true, o.version_id};
  }
  return std::nullopt;
}

uint64_t FilesBytes(const PieceSet& record) {
  uint64_t sum = 0;
  for (const ArchivedFile& f : record.files) sum += f.size;
  return sum;
}

uint64_t ArchiveBytes(const BackupSummary& b) {
  uint64_t sum = 0;
  for (const ListedObject& o : ArchiveObjects(b)) sum += o.size;
  return sum;
}

// `whole`: the backup holds every piece it should (a missing one is its
// own problem, and no measure of the backup's size).
std::vector<std::string> Anomalies(const JudgedBackup& b, const JudgedBackup& before,
                                   const HealthRule& rule, bool whole) {
  std::vector<std::string> out;
  const BackupSummary& s = b.summary;
  const BackupSummary& p = before.summary;
  std::string against = " (" + Number(p.number) + ": ";
  // Size is compared only for a whole backup: with min_size_share at 0.5, 40 MiB after 100 MiB is
  // flagged and 60 MiB is not.
  if (whole &&
      static_cast<double>(s.total_size) < static_cast<double>(p.total_size) * rule.min_size_share) {
    out.push_back("size: " + Mib(s.total_size) + ", under " +
                  std::to_string(static_cast<int>(rule.min_size_share * 100)) + " % of " +
                  Mib(p.total_size) + " (" + Number(p.number) + ")");
  }
  if (s.seven_zip != p.seven_zip) {
    out.push_back(std::string("packing mode: ") + (s.seven_zip ? "7-Zip" : "zip") + against +
                  (p.seven_zip ? "7-Zip" : "zip") + ")");
  }
  // When encryption is the same on both, encrypted backups are also compared by recipients,
  // provided both records were read.
  if (s.encrypted != p.encrypted) {
    out.push_back(std::string("encryption: ") + (s.encrypted ? "encrypted" : "plain") + against +
                  (p.encrypted ? "encrypted" : "plain") + ")");
  } else if (s.encrypted && b.record && before.record &&
             b.record->recipients != before.record->recipients) {
    out.push_back("recipients: sealed to other keys than " + Number(p.number));
  }
  // Only for zip packing: the pieces' total must be at least the total of the record's files.
  if (whole && b.record && !s.seven_zip && FilesBytes(*b.record) > ArchiveBytes(s)) {
    out.push_back("pieces: " + Mib(ArchiveBytes(s)) + " cannot hold the record's files of " +
                  Mib(FilesBytes(*b.record)));
  }
  if (b.record && before.record) {
    std::string looks = LooksEncrypted(before.record->figures, b.record->figures);
    if (!looks.empty()) out.push_back("files: " + looks + against + "its files)");
  }
  if (b.record && !b.record->flag.empty()) out.push_back("the shop's flag: " + b.record->flag);
  // A jump past max_number_step is reported instead of, not beside, a time earlier than the
  // previous backup's.
  if (s.number - p.number > rule.max_number_step) {
    out.push_back("sequence: " + Number(s.number) + " is " + std::to_string(s.number - p.number) +
                  " numbers past " + Number(p.number));
  } else if (!b.time.empty() && !before.time.empty() &&
             TimeOrder(b.time) < TimeOrder(before.time)) {
    out.push_back("sequence: made (" + At(b.time) + ") before " + Number(p.number) + " (" +
                  At(before.time) + ")");
  }
  return out;
}

}  // namespace

// Turns a plain listing into versions with no delete markers, so each key has only a first version
// and Judge finds nothing later.
std::vector<ObjectVersion> VersionsOfListing(const std::vector<ListedObject>& objects) {
  std::vector<ObjectVersion> out;
  for (const ListedObject& o : objects) out.push_back({o, false, true});
  return out;
}

std::vector<JudgedBackup> JudgeFolder(const std::vector<ObjectVersion>& versions,
                                      const std::string& prefix,
                                      const std::map<std::string, PieceSet>& records,
                                      const HealthRule& rule) {
  std::map<std::string, KeyHistory> histories = Histories(versions, prefix);
  std::vector<ListedObject> firsts;
  // The office's notes, by base: the newest verification's result, and acceptance.
  std::map<std::string, std::pair<std::string, bool>> verification;  // base -> (time, passed)
  std::set<std::string> accepted;
  // Verification and acceptance notes are not backups, and a note whose key ends in a delete
  // marker counts for nothing.
  for (const auto& [key, h] : histories) {
    std::string name = KeyName(key);
    if (std::optional<VerificationNote> note = ParseVerificationName(name)) {
      if (h.ends_deleted) continue;
      const ListedObject& newest = h.later.empty() ? h.first : h.later.back().object;
      auto& [when, passed] = verification[note->base];
      // The note whose newest version is latest wins, so a later note overrides an earlier result
      // for the same base.
      if (when.empty() || TimeOrder(newest.last_modified) > TimeOrder(when)) {
        when = newest.last_modified;
        passed = note->passed;
      }
      continue;
    }
    if (std::optional<std::string> base = ParseAcceptanceName(name)) {
      if (!h.ends_deleted) accepted.insert(*base);
      continue;
    }
    firsts.push_back(h.first);
  }
  std::vector<BackupSummary> summaries = SummarizeBackups(firsts, prefix, rule.zip_part_size);
  // The last summary's number, against which older, fully deleted backups count as pruned.
  int64_t newest_number = summaries.empty() ? 0 : summaries.back().number;
  bool folder_has_records = std::any_of(summaries.begin(), summaries.end(),
                                        [](const BackupSummary& s) { return s.has_record(); });

  std::vector<JudgedBackup> out;
  for (BackupSummary& s : summaries) {
    JudgedBackup b;
    auto found = records.find(s.base);
    // The record is used only when its own base matches the summary's.
    if (found != records.end() && found->second.base == s.base) b.record = found->second;
    std::vector<std::string> keys;
    for (const ListedObject& o : s.pieces) keys.push_back(o.key);
    if (s.has_record()) keys.push_back(s.record.key);
    // Pruned means older than the newest backup with every one of its keys ending in a delete
    // marker; such a backup is not judged for tampering.
    b.pruned_by_uploader = s.number < newest_number && !keys.empty() &&
                           std::all_of(keys.begin(), keys.end(), [&](const std::string& k) {
                             return histories.at(k).ends_deleted;
                           });
    for (const std::string& key : keys) {
      std::string md5;
      if (b.record) {
        // The MD5 of the piece that has this key's name, if the record lists it; when none
        // matches, Judge falls back to the first ETag.
        for (const Piece& p : b.record->pieces) {
          if (p.name == KeyName(key)) md5 = p.md5;
        }
      }
      if (b.pruned_by_uploader) continue;
      if (std::optional<Tampering> t = Judge(key, histories.at(key), md5)) {
        b.tampering.push_back(std::move(*t));
      }
    }
    // Its time is the record's upload time or, without a record, the earliest piece's.
    b.time = s.has_record() ? s.record.last_modified : "";
    if (b.time.empty()) {
      for (const ListedObject& o : s.pieces) {
        if (b.time.empty() || TimeOrder(o.last_modified) < TimeOrder(b.time))
          b.time = o.last_modified;
      }
    }
    if (auto v = verification.find(s.base); v != verification.end()) {
      b.verified = v->second.second;
      b.verify_failed = !v->second.second;
    }
    b.accepted = accepted.count(s.base) > 0;
    b.summary = std::move(s);
    out.push_back(std::move(b));
  }

  // Points into out, whose size does not change in this loop, so the pointer stays valid; it holds
  // the latest healthy backup so far.
  const JudgedBackup* before = nullptr;
  for (JudgedBackup& b : out) {
    const BackupSummary& s = b.summary;
    for (const Tampering& t : b.tampering)
      b.problems.push_back((t.unproven ? "unproven: " : "tampering: ") + t.why);
    if (b.pruned_by_uploader) b.problems.push_back("pruned by the uploader");
    // A backup without a record is a problem only when other backups in the folder have one.
    if (!s.has_record() && folder_has_records) {
      b.problems.push_back("no record (a backup of an earlier version), though the folder has records");
    } else if (s.has_record() && b.record) {
      std::string shortfall = RecordShortfall(*b.record, s.pieces);
      if (!shortfall.empty()) b.problems.push_back("incomplete: " + shortfall);
    } else if (!s.complete) {
      b.problems.push_back("incomplete: " + ListingShortfall(s.pieces, rule.zip_part_size) +
                           (s.has_record() ? " (its record was not read)" : ""));
    }
    if (b.verify_failed) b.problems.push_back("its verification failed");
    if (before != nullptr && !b.pruned_by_uploader) {
      // A backup with a missing piece or record is not whole, so its size is not measured against
      // the baseline.
      bool whole = std::none_of(b.problems.begin(), b.problems.end(), [](const std::string& p) {
        return text::StartsWith(p, "incomplete") || text::StartsWith(p, "no record");
      });
      b.anomalies = Anomalies(b, *before, rule, whole);
      // Acceptance keeps anomalies from counting as problems, but they stay in b.anomalies.
      if (!b.accepted) {
        for (const std::string& a : b.anomalies) b.problems.push_back("anomaly: " + a);
      }
    }
    b.healthy = b.problems.empty();
    // Only a backup with no problems becomes the baseline for the ones after it.
    if (b.healthy) before = &b;
  }
  return out;
}

// Searches from the end, so the last healthy backup in judged order is returned, or nullptr when
// there is none.
const JudgedBackup* NewestHealthy(const std::vector<JudgedBackup>& backups) {
  for (auto b = backups.rbegin(); b != backups.rend(); ++b) {
    if (b->healthy) return &*b;
  }
  return nullptr;
}

// One line for each tampering finding of every backup and for each anomaly of unaccepted ones,
// each led by the backup's number.
std::vector<std::string> FolderBlocks(const std::vector<JudgedBackup>& backups) {
  std::vector<std::string> out;
  for (const JudgedBackup& b : backups) {
    for (const Tampering& t : b.tampering) {
      out.push_back(Number(b.summary.number) + (t.unproven ? " unproven: " : " tampering: ") +
                    t.why);
    }
    if (!b.accepted) {
      for (const std::string& a : b.anomalies)
        out.push_back(Number(b.summary.number) + " anomaly: " + a);
    }
  }
  return out;
}

}  // namespace kestrune
