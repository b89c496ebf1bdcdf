#include "catalogue/versions.h"

#include <gtest/gtest.h>

#include "catalogue/version_prune.h"
#include "platform/error.h"

namespace kestrune {
namespace {

// As RGW and AWS write it: each key's versions newest first, delete markers among them.
constexpr char kPage[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<ListVersionsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
<Name>b</Name><Prefix>ABCDE/</Prefix><KeyMarker></KeyMarker><VersionIdMarker></VersionIdMarker>
<NextKeyMarker>ABCDE/QX7BACKUP-00002_001.LZX</NextKeyMarker><NextVersionIdMarker>v9</NextVersionIdMarker>
<MaxKeys>1000</MaxKeys><EncodingType>url</EncodingType><IsTruncated>true</IsTruncated>
<DeleteMarker><Key>ABCDE/QX7BACKUP-00001_001.LZX</Key><VersionId>m1</VersionId><IsLatest>true</IsLatest>
<LastModified>2026-12-10T09:00:00.000Z</LastModified></DeleteMarker>
<Version><Key>ABCDE/QX7BACKUP-00001_001.LZX</Key><VersionId>v2</VersionId><IsLatest>false</IsLatest>
<LastModified>2026-12-09T09:00:00.500Z</LastModified><ETag>&quot;bbbb&quot;</ETag><Size>7</Size></Version>
<Version><Key>ABCDE/QX7BACKUP-00001_001.LZX</Key><VersionId>v1</VersionId><IsLatest>false</IsLatest>
<LastModified>2026-12-01T09:00:00Z</LastModified><ETag>&quot;aaaa&quot;</ETag><Size>5</Size></Version>
<Version><Key>ABCDE/odd%20name%2B</Key><VersionId>v3</VersionId><IsLatest>true</IsLatest>
<LastModified>2026-12-01T09:00:00.000Z</LastModified><ETag>"cc"</ETag><Size>1</Size></Version>
</ListVersionsResult>)";

TEST(Versions, APageReadsInOrderWithMarkersAndDecodedKeys) {
  VersionsPage page = ParseVersionsPage(kPage);
  ASSERT_EQ(page.versions.size(), 4u);
  EXPECT_TRUE(page.versions[0].delete_marker);
  EXPECT_TRUE(page.versions[0].latest);
  EXPECT_EQ(page.versions[1].object.version_id, "v2");
  EXPECT_EQ(page.versions[1].object.etag, "bbbb");
  EXPECT_EQ(page.versions[1].object.size, 7u);
  EXPECT_EQ(page.versions[3].object.key, "ABCDE/odd name+");
  EXPECT_TRUE(page.truncated);
  EXPECT_EQ(page.next_key_marker, "ABCDE/QX7BACKUP-00002_001.LZX");
  EXPECT_EQ(page.next_version_marker, "v9");
  EXPECT_THROW(ParseVersionsPage("<ListBucketResult/>"), Error);
}

TEST(Versions, TheFolderAtAMomentTakesEachKeysVersionThen) {
  std::vector<ObjectVersion> v = ParseVersionsPage(kPage).versions;
  struct Case {
    const char* at;
    const char* version;  // of the piece; "" when it is absent then
  } cases[] = {
      {"2026-11-30T00:00:00.999Z", ""},    // before anything
      {"2026-12-01T09:00:00.000Z", "v1"},  // the instant it was written ("…00Z" = ".000")
      {"2026-12-09T09:00:00.499Z", "v1"},  // just before the overwrite
      {"2026-12-09T09:00:00.999Z", "v2"},  // the overwrite
      {"2026-12-10T09:00:00.999Z", ""},    // deleted
  };
  for (const Case& c : cases) {
    std::string got;
    for (const ListedObject& o : ObjectsAt(v, c.at)) {
      if (o.key == "ABCDE/QX7BACKUP-00001_001.LZX") got = o.version_id;
    }
    EXPECT_EQ(got, c.version) << c.at;
  }
}

ObjectVersion V(const std::string& name, const std::string& when, uint64_t size = 10,
                bool marker = false, const std::string& id = "") {
  ObjectVersion v;
  v.object.key = "ABCDE/" + name;
  v.object.last_modified = when;
  v.object.size = marker ? 0 : size;
  v.object.version_id = id.empty() ? name + "@" + when : id;
  v.delete_marker = marker;
  return v;
}

// Backups 1 to 4 a day apart, each of one 10-byte part; the folder's marker.
std::vector<ObjectVersion> History() {
  std::vector<ObjectVersion> v = {V("", "2026-10-01T00:00:00.000Z", 1)};
  for (int n = 1; n <= 4; ++n) {
    std::string day = "2026-10-0" + std::to_string(n + 1) + "T02:00:00.000Z";
    std::string base = "QX7BACKUP-0000" + std::to_string(n);
    v.push_back(V(base + "_001.LZX", day));
    v.push_back(V(base + ".set", day, 300));
  }
  return v;
}

VersionPruneRule Rule() {
  VersionPruneRule r;
  r.now = 1796083200;  // 2026-12-01 00:00 UTC
  r.keep_days = 30;
  r.zip_part_size = 1000;
  return r;
}

TEST(VersionPrune, OldBackupsGoWholeAndTheNewestCompleteStay) {
  std::vector<ObjectVersion> v = History();
  v.push_back(V("QX7BACKUP-00001.verified", "2026-10-02T12:00:00.000Z", 40));
  VersionPrunePlan plan = PlanVersionPrune(v, "ABCDE/", Rule());
  EXPECT_TRUE(plan.suspicious.empty());
  EXPECT_EQ(plan.removed, (std::vector<std::string>{"QX7BACKUP-00001", "QX7BACKUP-00002"}));
  std::vector<std::string> keys;
  for (const ObjectVersion& d : plan.deletes) keys.push_back(d.object.key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ABCDE/QX7BACKUP-00001.set", "ABCDE/QX7BACKUP-00001.verified",
                                      "ABCDE/QX7BACKUP-00001_001.LZX", "ABCDE/QX7BACKUP-00002.set",
                                      "ABCDE/QX7BACKUP-00002_001.LZX"}));

  // Younger than KeepDays: kept, though old by rank.
  VersionPruneRule young = Rule();
  young.keep_days = 59;  // 2026-10-03 is 59 days before the 1st of December
  plan = PlanVersionPrune(v, "ABCDE/", young);
  EXPECT_EQ(plan.removed, (std::vector<std::string>{"QX7BACKUP-00001"}));
  EXPECT_EQ(plan.kept_young, (std::vector<std::string>{"QX7BACKUP-00002"}));

  // An incomplete newest backup does not count among those kept whole.
  v.push_back(V("QX7BACKUP-00005_002.LZX", "2026-10-07T02:00:00.000Z"));
  plan = PlanVersionPrune(v, "ABCDE/", Rule());
  EXPECT_EQ(plan.removed, (std::vector<std::string>{"QX7BACKUP-00001", "QX7BACKUP-00002"}));
}

TEST(VersionPrune, WhatAStolenKeyCanWriteStopsTheFolder) {
  struct Case {
    const char* what;
    std::vector<ObjectVersion> extra;
    const char* named;
  } cases[] = {
      {"fakes with high numbers",
       {V("QX7BACKUP-99998_001.LZX", "2026-11-01T00:00:00.000Z"),
        V("QX7BACKUP-99998.set", "2026-11-01T00:00:00.000Z"),
        V("QX7BACKUP-99999_001.LZX", "2026-11-01T00:00:01.000Z"),
        V("QX7BACKUP-99999.set", "2026-11-01T00:00:01.000Z")},
       "backup 99998 is 99994 numbers past 00004"},
      {"an overwritten piece",
       {V("QX7BACKUP-00003_001.LZX", "2026-11-01T00:00:00.000Z", 10, false, "x")},
       "QX7BACKUP-00003_001.LZX has 2 versions"},
      {"a delete marker",
       {V("QX7BACKUP-00002_001.LZX", "2026-11-01T00:00:00.000Z", 0, true)},
       "QX7BACKUP-00002_001.LZX has 1 version and 1 delete marker"},
      {"a low number uploaded late",
       {V("QX7BACKUP-00000_001.LZX", "2026-11-01T00:00:00.000Z")},
       "backup 00000 was first uploaded (2026-11-01 00:00:00) after 00001"},
  };
  for (const Case& c : cases) {
    std::vector<ObjectVersion> v = History();
    v.insert(v.end(), c.extra.begin(), c.extra.end());
    VersionPrunePlan plan = PlanVersionPrune(v, "ABCDE/", Rule());
    EXPECT_TRUE(plan.deletes.empty()) << c.what;
    ASSERT_FALSE(plan.suspicious.empty()) << c.what;
    EXPECT_EQ(plan.suspicious[0].rfind(c.named, 0), 0u) << c.what << ": " << plan.suspicious[0];
  }
  // Both fakes are named.
  std::vector<std::string> marks = SequenceMarks({{4, "2026-10-05T02:00:00Z"},
                                                  {99998, "2026-11-01T00:00:00Z"},
                                                  {99999, "2026-11-01T00:00:01Z"}});
  EXPECT_EQ(marks, (std::vector<std::string>{"backup 99998 is 99994 numbers past 00004",
                                             "backup 99999 follows the jump to 99998"}));
  // The office's own notes may have many versions; the marker is never a backup.
  std::vector<ObjectVersion> v = History();
  v.push_back(V("QX7BACKUP-00004.verified", "2026-10-20T00:00:00.000Z"));
  v.push_back(V("QX7BACKUP-00004.verified", "2026-10-21T00:00:00.000Z"));
  v.push_back(V("", "2026-10-21T00:00:00.000Z", 1));
  EXPECT_TRUE(PlanVersionPrune(v, "ABCDE/", Rule()).suspicious.empty());
}

}  // namespace
}  // namespace kestrune
