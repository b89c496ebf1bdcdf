// What the office relies on: each key's first version is the backup, what a
// stolen key writes over it is tampering, a healthy backup follows the rule
// and the one before it, and retention keeps what fakes and garbage cannot
// push out. Tables over planned version lists, each edge on both sides.
#include "catalogue/backup_health.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "catalogue/retention.h"
#include "catalogue/version_prune.h"

namespace kestrune {
namespace {

// Full zip part size for Rule(). The 100-byte parts that Add makes are shorter than this, so each
// of those sets ends in its one part.
constexpr uint64_t kPart = 1000;

// A version of "ABCDE/name" written at `when`.
ObjectVersion V(const std::string& name, const std::string& when, uint64_t size = 10,
                const std::string& etag = "", bool marker = false) {
  // The version id joins name and time, which lets a test tell which version of a key was taken as
  // the backup. A delete marker gets size 0 whatever size is passed.
  ObjectVersion v;
  v.object.key = "ABCDE/" + name;
  v.object.last_modified = when;
  v.object.size = marker ? 0 : size;
  v.object.etag = etag;
  v.object.version_id = name + "@" + when;
  v.delete_marker = marker;
  return v;
}

// As ListObjectVersions writes them: by key, each key's newest first.
std::vector<ObjectVersion> Listed(std::vector<ObjectVersion> v) {
  // stable_sort keeps the pushed order among versions of one key with equal times. Cases may
  // therefore append later versions anywhere before sorting.
  std::stable_sort(v.begin(), v.end(), [](const ObjectVersion& a, const ObjectVersion& b) {
    if (a.object.key != b.object.key) return a.object.key < b.object.key;
    return TimeOrder(a.object.last_modified) > TimeOrder(b.object.last_modified);
  });
  return v;
}

// Returns a dashless 32-character hex string shaped like a single-part ETag. It depends only on n
// modulo 16, so 2 and 9 differ but 1 and 17 would match.
std::string Md5Of(int n) {
  std::string hex = "0123456789abcdef";
  return std::string(31, hex[static_cast<size_t>(n) % 16]) + "a";
}

std::string Base(int n) {
  // Zero-pads to five digits: 12 gives QX7BACKUP-00012.
  return "QX7BACKUP-" + std::string(5 - std::to_string(n).size(), '0') + std::to_string(n);
}

// Backup `n` made at `when`: one part of `size` bytes and its record.
void Add(std::vector<ObjectVersion>& v, std::map<std::string, PieceSet>& records, int n,
         const std::string& when, uint64_t size = 100) {
  // The part's ETag is Md5Of(n), so a later version with the same size and ETag counts as the same
  // bytes sent again.
  v.push_back(V(Base(n) + "_001.LZX", when, size, Md5Of(n)));
  v.push_back(V(Base(n) + ".set", when, 300));
  PieceSet set;
  set.base = Base(n);
  set.pieces = {{Base(n) + "_001.LZX", size, Md5Of(n), ""}};
  // The record's file is 50 bytes under its piece, so the pieces can hold it. A size of 50 or less
  // gives a zero-byte file instead of wrapping the unsigned value.
  set.files = {{"a.bak", size > 50 ? size - 50 : 0, 1}};
  // Keyed by base, so adding the same n again replaces the earlier record.
  records[Base(n)] = set;
}

HealthRule Rule() {
  HealthRule r;
  r.zip_part_size = kPart;
  return r;
}

std::vector<JudgedBackup> Judge(const std::vector<ObjectVersion>& v,
                                const std::map<std::string, PieceSet>& records) {
  // Sorting into listing order first lets cases push versions in any order.
  return JudgeFolder(Listed(v), "ABCDE/", records, Rule());
}

TEST(BackupHealth, TheFirstVersionIsTheBackupAndWhatCameAfterIsJudged) {
  std::map<std::string, PieceSet> records;
  std::vector<ObjectVersion> base;
  Add(base, records, 1, "2026-10-01T02:00:00.000Z");
  Add(base, records, 2, "2026-10-02T02:00:00.000Z");
  // A resend keeps both size and ETag. A new size, or a different MD5 at the same size, is proven
  // tampering. A multipart ETag cannot be compared with an MD5, so an equal size with one is only
  // unproven.
  struct Case {
    const char* what;
    std::vector<ObjectVersion> later;
    bool tampered, unproven;
  } cases[] = {
      {"nothing after it", {}, false, false},
      {"the same bytes sent again (a resend)",
       {V(Base(2) + "_001.LZX", "2026-10-02T03:00:00.000Z", 100, Md5Of(2))}, false, false},
      {"another size", {V(Base(2) + "_001.LZX", "2026-10-03T00:00:00.000Z", 1, Md5Of(9))}, true,
       false},
      {"the same size, other content",
       {V(Base(2) + "_001.LZX", "2026-10-03T00:00:00.000Z", 100, Md5Of(9))}, true, false},
      {"the same size, a multipart ETag",
       {V(Base(2) + "_001.LZX", "2026-10-03T00:00:00.000Z", 100, "abc-2")}, false, true},
      {"a delete marker", {V(Base(2) + "_001.LZX", "2026-10-03T00:00:00.000Z", 0, "", true)}, true,
       false},
      {"a new version of the record", {V(Base(2) + ".set", "2026-10-03T00:00:00.000Z", 301)}, true,
       false},
  };
  for (const Case& c : cases) {
    std::vector<ObjectVersion> v = base;
    v.insert(v.end(), c.later.begin(), c.later.end());
    std::vector<JudgedBackup> b = Judge(v, records);
    ASSERT_EQ(b.size(), 2u) << c.what;
    bool tampered = false, unproven = false;
    // Each tampering entry sets exactly one of the two flags.
    for (const Tampering& t : b[1].tampering) (t.unproven ? unproven : tampered) = true;
    EXPECT_EQ(tampered, c.tampered) << c.what;
    EXPECT_EQ(unproven, c.unproven) << c.what;
    EXPECT_EQ(b[1].healthy, !c.tampered && !c.unproven) << c.what;
    // The backup is what was first written, whatever came after.
    EXPECT_EQ(b[1].summary.pieces[0].version_id, Base(2) + "_001.LZX@2026-10-02T02:00:00.000Z")
        << c.what;
    // In these cases the folder is blocked exactly when backup 2 carries tampering of either kind.
    EXPECT_EQ(FolderBlocks(b).empty(), !c.tampered && !c.unproven) << c.what;
  }
  // A multipart object's LastModified is its upload's start: the first
  // version is the last entry, whatever the times say.
  std::vector<ObjectVersion> v = base;
  v.push_back(V(Base(2) + "_001.LZX", "2026-10-01T00:00:00.000Z", 1, Md5Of(9)));
  std::vector<ObjectVersion> listed = Listed(base);
  auto at = std::find_if(listed.begin(), listed.end(),
                         [](const ObjectVersion& x) { return x.object.key == "ABCDE/" + Base(2) + "_001.LZX"; });
  // Inserted ahead of the key's first entry, so this version sits where the newest goes even
  // though its time is earlier. The judge must still take the last-listed entry as the backup,
  // hence the 100-byte size expected below.
  listed.insert(at, V(Base(2) + "_001.LZX", "2026-10-01T00:00:00.000Z", 1, Md5Of(9)));
  // Called directly, because Judge would re-sort by time and undo this placement.
  std::vector<JudgedBackup> b = JudgeFolder(listed, "ABCDE/", records, Rule());
  EXPECT_EQ(b[1].summary.pieces[0].size, 100u);
  EXPECT_FALSE(b[1].tampering.empty());
}

TEST(BackupHealth, TheUploadersOwnPruningIsNoTampering) {
  std::map<std::string, PieceSet> records;
  std::vector<ObjectVersion> v;
  for (int n = 1; n <= 3; ++n) Add(v, records, n, "2026-10-0" + std::to_string(n) + "T02:00:00.000Z");
  // Prune=S in a versioned bucket: every key of 00001 gets a delete marker.
  v.push_back(V(Base(1) + "_001.LZX", "2026-10-03T03:00:00.000Z", 0, "", true));
  v.push_back(V(Base(1) + ".set", "2026-10-03T03:00:00.000Z", 0, "", true));
  // Both keys of backup 1 end in delete markers written after backup 3. The judge reads this as
  // the uploader pruning its own backup.
  std::vector<JudgedBackup> b = Judge(v, records);
  EXPECT_TRUE(b[0].pruned_by_uploader);
  EXPECT_TRUE(b[0].tampering.empty());
  EXPECT_TRUE(FolderBlocks(b).empty());
  // One key only: tampering. The newest backup: tampering.
  v.pop_back();
  EXPECT_FALSE(FolderBlocks(Judge(v, records)).empty());
  v.push_back(V(Base(1) + ".set", "2026-10-03T03:00:00.000Z", 0, "", true));
  // Markers on both keys of backup 3 are the same pattern, but backup 3 is the newest.
  v.push_back(V(Base(3) + "_001.LZX", "2026-10-04T03:00:00.000Z", 0, "", true));
  v.push_back(V(Base(3) + ".set", "2026-10-04T03:00:00.000Z", 0, "", true));
  EXPECT_FALSE(FolderBlocks(Judge(v, records)).empty());
}

TEST(BackupHealth, EachAnomalyAtAndOnBothSidesOfItsEdge) {
  struct Case {
    const char* what;
    std::function<void(std::vector<ObjectVersion>&, std::map<std::string, PieceSet>&)> make;
    const char* anomaly;  // "" when none
  };
  // Backup 1 is 200 bytes, so 100 is exactly half and 99 is one byte under half.
  auto second = [](uint64_t size) {
    return [size](std::vector<ObjectVersion>& v, std::map<std::string, PieceSet>& r) {
      Add(v, r, 2, "2026-10-02T02:00:00.000Z", size);
    };
  };
  const Case cases[] = {
      {"half the size before it", second(100), ""},
      {"half, to the byte", second(100), ""},
      {"a byte under half", second(99), "size: "},
      {"packing mode",
       [](std::vector<ObjectVersion>& v, std::map<std::string, PieceSet>& r) {
         // Delivered as an .exe stub with a volume, where backup 1 was parts.
         v.push_back(V(Base(2) + ".exe", "2026-10-02T02:00:00.000Z", 300));
         v.push_back(V(Base(2) + ".exe.001", "2026-10-02T02:00:00.000Z", 200));
         v.push_back(V(Base(2) + ".set", "2026-10-02T02:00:00.000Z", 300));
         PieceSet s;
         s.base = Base(2);
         s.pieces = {{Base(2) + ".exe", 300, "", ""}, {Base(2) + ".exe.001", 200, "", ""}};
         r[Base(2)] = s;
       },
       "packing mode: "},
      {"encryption",
       [](std::vector<ObjectVersion>& v, std::map<std::string, PieceSet>& r) {
         Add(v, r, 2, "2026-10-02T02:00:00.000Z");
         // An extra .key piece, both listed and in the record.
         v.push_back(V(Base(2) + ".key", "2026-10-02T02:00:00.000Z", 200));
         r[Base(2)].pieces.push_back({Base(2) + ".key", 200, "", ""});
       },
       "encryption: "},
      {"pieces that cannot hold the files",
       [](std::vector<ObjectVersion>& v, std::map<std::string, PieceSet>& r) {
         Add(v, r, 2, "2026-10-02T02:00:00.000Z");
         // 101 bytes of files cannot fit in 100 bytes of pieces; the next case's 100 bytes just
         // fit.
         r[Base(2)].files = {{"a.bak", 101, 1}};
       },
       "pieces: "},
      {"files that hold just what the pieces do",
       [](std::vector<ObjectVersion>& v, std::map<std::string, PieceSet>& r) {
         Add(v, r, 2, "2026-10-02T02:00:00.000Z");
         r[Base(2)].files = {{"a.bak", 100, 1}};
       },
       ""},
      {"the shop's flag",
       [](std::vector<ObjectVersion>& v, std::map<std::string, PieceSet>& r) {
         Add(v, r, 2, "2026-10-02T02:00:00.000Z");
         r[Base(2)].flag = "los ficheros parecen cifrados";
       },
       "the shop's flag: "},
      {"files that stopped compressing",
       [](std::vector<ObjectVersion>& v, std::map<std::string, PieceSet>& r) {
         Add(v, r, 2, "2026-10-02T02:00:00.000Z");
         r[Base(1)].figures = {{"a.bak", 300, "", "h"}};
         r[Base(2)].figures = {{"a.bak", 990, "", "h"}};
       },
       "files: "},
      {"ten numbers past", [](std::vector<ObjectVersion>& v,
                              std::map<std::string, PieceSet>& r) {
         // Number 11 is ten past backup 1 and still in sequence; the next case's 12 is eleven past
         // and breaks it.
         Add(v, r, 11, "2026-10-02T02:00:00.000Z");
       },
       ""},
      {"eleven numbers past", [](std::vector<ObjectVersion>& v,
                                 std::map<std::string, PieceSet>& r) {
         Add(v, r, 12, "2026-10-02T02:00:00.000Z");
       },
       "sequence: "},
      {"made before the one before it", [](std::vector<ObjectVersion>& v,
                                            std::map<std::string, PieceSet>& r) {
         // Made a day before backup 1 although numbered after it.
         Add(v, r, 2, "2026-09-30T02:00:00.000Z");
       },
       "sequence: "},
  };
  for (const Case& c : cases) {
    std::map<std::string, PieceSet> records;
    std::vector<ObjectVersion> v;
    Add(v, records, 1, "2026-10-01T02:00:00.000Z", 200);
    c.make(v, records);
    std::vector<JudgedBackup> b = Judge(v, records);
    ASSERT_EQ(b.size(), 2u) << c.what;
    std::string all;
    for (const std::string& a : b[1].anomalies) all += a + "; ";
    if (std::string(c.anomaly).empty()) {
      EXPECT_TRUE(b[1].anomalies.empty()) << c.what << ": " << all;
      EXPECT_TRUE(b[1].healthy) << c.what;
    } else {
      // rfind at position 0 tests that the joined text starts with the prefix, so only the first
      // anomaly's kind is checked.
      EXPECT_EQ(all.rfind(c.anomaly, 0), 0u) << c.what << ": " << all;
      EXPECT_FALSE(b[1].healthy) << c.what;
      // The office's word makes it healthy; the next is compared with it.
      v.push_back(V(Base(b[1].summary.number) + ".accepted", "2026-10-05T00:00:00.000Z", 20));
      std::vector<JudgedBackup> accepted = Judge(v, records);
      EXPECT_TRUE(accepted[1].healthy) << c.what;
      EXPECT_TRUE(FolderBlocks(accepted).empty()) << c.what;
    }
  }
  // An anomalous backup is not the one the next is compared with: the
  // healthy one before it is.
  std::map<std::string, PieceSet> records;
  std::vector<ObjectVersion> v;
  Add(v, records, 1, "2026-10-01T02:00:00.000Z", 200);
  // Backup 2 shrinks to 1 byte. Backup 3, at 200 bytes, is then measured against backup 1.
  Add(v, records, 2, "2026-10-02T02:00:00.000Z", 1);
  Add(v, records, 3, "2026-10-03T02:00:00.000Z", 200);
  std::vector<JudgedBackup> b = Judge(v, records);
  EXPECT_FALSE(b[1].healthy);
  EXPECT_TRUE(b[2].healthy);
}

TEST(BackupHealth, WhatMakesABackupUnhealthyBesidesAnomalies) {
  std::map<std::string, PieceSet> records;
  std::vector<ObjectVersion> v;
  Add(v, records, 1, "2026-10-01T02:00:00.000Z");
  // A record naming a piece the listing lacks; an old set without a record
  // in a folder with records; a failed verification.
  Add(v, records, 2, "2026-10-02T02:00:00.000Z");
  // A second part the listing lacks yields exactly one problem text.
  records[Base(2)].pieces.push_back({Base(2) + "_002.LZX", 5, "", ""});
  // A part with no record, in a folder whose other backups have records.
  v.push_back(V(Base(3) + "_001.LZX", "2026-10-03T02:00:00.000Z", 100));
  Add(v, records, 4, "2026-10-04T02:00:00.000Z");
  // Marks backup 4's verification as failed.
  v.push_back(V(Base(4) + ".verify-failed", "2026-10-05T02:00:00.000Z", 20));
  Add(v, records, 5, "2026-10-05T02:00:00.000Z");
  std::vector<JudgedBackup> b = Judge(v, records);
  ASSERT_EQ(b.size(), 5u);
  EXPECT_TRUE(b[0].healthy);
  EXPECT_EQ(b[1].problems, std::vector<std::string>{"incomplete: " + Base(2) + "_002.LZX is missing"});
  EXPECT_FALSE(b[2].healthy);
  EXPECT_FALSE(b[3].healthy);
  EXPECT_TRUE(b[3].verify_failed);
  EXPECT_TRUE(b[4].healthy);
  // The result is a pointer into b itself.
  EXPECT_EQ(NewestHealthy(b), &b[4]);
}

TEST(Retention, CalendarPeriodsInUtcAcrossTheEdges) {
  struct Case {
    const char* time;
    const char* day;
    const char* week;
    const char* month;
  } cases[] = {
      {"2026-12-14T10:00:00.000Z", "2026-12-14", "2026-W51", "2026-12"},  // a Monday
      {"2026-12-13T23:59:59.999Z", "2026-12-13", "2026-W50", "2026-12"},  // the Sunday before
      {"2026-12-31T12:00:00Z", "2026-12-31", "2026-W53", "2026-12"},      // 2026 has 53 weeks
      {"2027-01-03T12:00:00Z", "2027-01-03", "2026-W53", "2027-01"},      // still 2026's week
      {"2027-01-04T00:00:00Z", "2027-01-04", "2027-W01", "2027-01"},
      {"2024-02-29T12:00:00Z", "2024-02-29", "2024-W09", "2024-02"},      // a leap day
      {"2024-12-30T00:00:00Z", "2024-12-30", "2025-W01", "2024-12"},      // 2025's first week
      {"2021-01-01T00:00:00Z", "2021-01-01", "2020-W53", "2021-01"},
  };
  // Weeks follow ISO 8601: they start on Monday and belong to the year that holds their Thursday.
  // Early January days can therefore fall in the previous year's last week, and late December days
  // in the next year's first week. The year field stays the calendar year.
  for (const Case& c : cases) {
    Periods p = PeriodsOf(c.time);
    EXPECT_EQ(p.day, c.day) << c.time;
    EXPECT_EQ(p.week, c.week) << c.time;
    EXPECT_EQ(p.month, c.month) << c.time;
    EXPECT_EQ(p.year, std::string(c.time).substr(0, 4)) << c.time;
  }
  // S3Time writes epoch seconds as UTC with a .000 millisecond part and a Z.
  EXPECT_EQ(S3Time(1797206400), "2026-12-14T00:00:00.000Z");
}

// A backup a day for 400 days (each its number), judged healthy.
std::vector<JudgedBackup> Daily(int days, std::time_t first) {
  // Backup n is made (n - 1) days after first plus 7200 seconds. That is 02:00 of its day when
  // first is midnight.
  std::vector<JudgedBackup> out;
  for (int n = 1; n <= days; ++n) {
    JudgedBackup b;
    b.summary.number = n;
    b.summary.base = Base(n);
    b.time = S3Time(first + static_cast<std::time_t>(n - 1) * 86400 + 7200);
    b.summary.pieces.push_back({"ABCDE/" + Base(n) + "_001.LZX", b.time, 100, "", true, ""});
    b.healthy = true;
    out.push_back(b);
  }
  return out;
}

std::vector<int64_t> KeptNumbers(const RetentionPlan& p) {
  std::vector<int64_t> out;
  for (const RetentionPlan::Kept& k : p.kept) out.push_back(k.number);
  return out;
}

TEST(Retention, TheNewestHealthyOlderThanTheWindowStayWhateverCameSince) {
  const std::time_t jan1 = 1767225600;  // 2026-01-01 00:00 UTC
  std::vector<JudgedBackup> b = Daily(10, jan1);
  RetentionRule rule;
  // now is the midnight that ends day 10, so the three-day window opens at midnight of day 8.
  rule.now = jan1 + 9 * 86400 + 86400;  // a day after the tenth
  rule.keep_days = 3;
  rule.keep_newest = 2;
  RetentionPlan p = PlanRetention(b, rule);
  // 8, 9, 10 are younger than 3 days (made at 02:00 of days 8-10); 6 and 7 the newest healthy older.
  EXPECT_EQ(KeptNumbers(p), (std::vector<int64_t>{6, 7, 8, 9, 10}));
  EXPECT_EQ(p.removed, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  // A burst of fakes inside the window changes nothing of what stays before it.
  for (int n = 11; n <= 30; ++n) {
    // Each fake copies backup 10's time, so all twenty fall inside the window.
    JudgedBackup fake = b.back();
    fake.summary.number = n;
    fake.summary.base = Base(n);
    fake.healthy = false;
    b.push_back(fake);
  }
  p = PlanRetention(b, rule);
  EXPECT_EQ(std::count(p.removed.begin(), p.removed.end(), 6), 0);
  EXPECT_EQ(std::count(p.removed.begin(), p.removed.end(), 7), 0);
  // Unhealthy ones older than the window go; so does nothing while the
  // folder is blocked.
  b[3].healthy = false;
  b[3].anomalies = {"size: 0.0 MiB"};
  p = PlanRetention(b, rule);
  EXPECT_TRUE(p.removed.empty());
  EXPECT_FALSE(p.blocked.empty());
  // A failed verification is kept, and not counted.
  b[3].anomalies.clear();
  b[6].healthy = false;
  b[6].verify_failed = true;
  p = PlanRetention(b, rule);
  EXPECT_EQ(KeptNumbers(p), (std::vector<int64_t>{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                                  18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
                                                  30}));
}

TEST(Retention, TheCalendarKeepsTheNewestOfEachPeriod) {
  const std::time_t start = 1735689600;  // 2025-01-01 00:00 UTC
  std::vector<JudgedBackup> b = Daily(400, start);  // to 2026-02-04
  RetentionRule rule;
  // With keep_days 1, only backup 400, made 22 hours before now, is young.
  rule.now = start + 400 * 86400;
  rule.keep_days = 1;
  rule.keep_newest = 1;
  rule.daily = 3;
  rule.weekly = 2;
  rule.monthly = 3;
  rule.yearly = 2;
  RetentionPlan p = PlanRetention(b, rule);
  std::map<int64_t, std::string> why;
  for (const RetentionPlan::Kept& k : p.kept) why[k.number] = k.why;
  // 2026-02-04 (day 400) is young; 399 the newest healthy older; 398 daily.
  EXPECT_EQ(why[400].rfind("younger", 0), 0u);
  EXPECT_EQ(why[398], "daily 2026-02-02");
  // Weeks: 2026-02-04 is in W06 (kept as young), 2026-02-01 ends W05.
  EXPECT_EQ(why[397], "weekly 2026-W05");
  // Months: February (400), January's last day 2026-01-31 (396), December's.
  EXPECT_EQ(why[396], "monthly 2026-01");
  EXPECT_EQ(why[365], "monthly 2025-12");
  // Years: 2026 (400), 2025's last day (kept already, for its month: the
  // first reason given stays).
  EXPECT_EQ(p.kept.size(), 6u);
  EXPECT_EQ(p.removed.size(), 394u);
  // Without monthly periods, 396 loses its reason. Backup 365 stays as the first year's newest.
  rule.monthly = 0;
  EXPECT_EQ(PlanRetention(b, rule).kept.size(), 5u) << "2025-12-31 still, for its year; not 2026-01-31";
}

TEST(VersionPrune, WhatGoesIsEveryVersionOfItsKeysAndNotes) {
  std::map<std::string, PieceSet> records;
  // The folder's own key belongs to no backup and is not among the deletes.
  std::vector<ObjectVersion> v = {V("", "2026-10-01T00:00:00.000Z", 1)};
  for (int n = 1; n <= 4; ++n) Add(v, records, n, "2026-10-0" + std::to_string(n) + "T02:00:00.000Z");
  // Two versions of one note key for backup 1; both go with it.
  v.push_back(V(Base(1) + ".verified", "2026-10-02T12:00:00.000Z", 40));
  v.push_back(V(Base(1) + ".verified", "2026-10-03T12:00:00.000Z", 40));
  VersionPruneRule rule;
  rule.health = Rule();
  // Every backup is far older than 30 days, so the other retention fields' defaults decide. Here
  // they leave backups 3 and 4.
  rule.retention.now = 1796083200;  // 2026-12-01
  rule.retention.keep_days = 30;
  VersionPrunePlan plan = PlanVersionPrune(Listed(v), "ABCDE/", records, rule);
  EXPECT_TRUE(plan.retention.blocked.empty());
  EXPECT_EQ(plan.removed, (std::vector<std::string>{Base(1), Base(2)}));
  std::vector<std::string> keys;
  for (const ObjectVersion& d : plan.deletes) keys.push_back(KeyName(d.object.key));
  // Deletes follow listing order by key. '.' sorts before '_', so both note and record keys
  // precede the part.
  EXPECT_EQ(keys, (std::vector<std::string>{Base(1) + ".set", Base(1) + ".verified",
                                            Base(1) + ".verified", Base(1) + "_001.LZX",
                                            Base(2) + ".set", Base(2) + "_001.LZX"}));
}

}  // namespace
}  // namespace kestrune
