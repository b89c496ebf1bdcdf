/*
 * Checks the reading of one ListVersionsResult page and ObjectsAt, which gives the folder as it
 * stood at an instant. The shared page holds a delete marker and three versions in the order the
 * service writes them: each key's versions newest first. One key is URL-encoded, and the page is
 * truncated with both next markers set.
 */
#include "catalogue/versions.h"

#include <gtest/gtest.h>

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
  // The four entries keep page order: the delete marker first, then v2 and v1 of the same key,
  // then the other key.
  VersionsPage page = ParseVersionsPage(kPage);
  ASSERT_EQ(page.versions.size(), 4u);
  EXPECT_TRUE(page.versions[0].delete_marker);
  EXPECT_TRUE(page.versions[0].latest);
  EXPECT_EQ(page.versions[1].object.version_id, "v2");
  // The ETag arrives as &quot;bbbb&quot;. After entity decoding, the surrounding quotes are
  // dropped as well.
  EXPECT_EQ(page.versions[1].object.etag, "bbbb");
  EXPECT_EQ(page.versions[1].object.size, 7u);
  // EncodingType is url, so %20 becomes a space and %2B a plus sign.
  EXPECT_EQ(page.versions[3].object.key, "ABCDE/odd name+");
  EXPECT_TRUE(page.truncated);
  EXPECT_EQ(page.next_key_marker, "ABCDE/QX7BACKUP-00002_001.LZX");
  EXPECT_EQ(page.next_version_marker, "v9");
  // A page whose root is not ListVersionsResult is refused.
  EXPECT_THROW(ParseVersionsPage("<ListBucketResult/>"), Error);
}

TEST(Versions, TheFolderAtAMomentTakesEachKeysVersionThen) {
  // Only the versions are used; the page's markers play no part in ObjectsAt.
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
    // A key whose newest entry by that instant is a delete marker, or that has no entry yet, is
    // absent from the result, so `got` stays empty.
    for (const ListedObject& o : ObjectsAt(v, c.at)) {
      // Only the key with two versions and a delete marker is traced; the other key is ignored
      // here.
      if (o.key == "ABCDE/QX7BACKUP-00001_001.LZX") got = o.version_id;
    }
    EXPECT_EQ(got, c.version) << c.at;
  }
}

}  // namespace
}  // namespace kestrune
