#include "s3/signing.h"

#include <gtest/gtest.h>

#include "s3/s3storage.h"
#include "support/test_support.h"

namespace kestrune::s3 {
namespace {

// The example credentials and requests of Amazon's published documentation
// of this signature version; the expected signatures are the documentation's.
constexpr char kDocSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

TEST(Signing, PublishedExamples) {
  struct Case {
    const char* verb;
    const char* type;
    const char* date;
    const char* resource;
    const char* signature;
  } cases[] = {
      {"GET", "", "Tue, 27 Mar 2007 19:36:42 +0000", "/johnsmith/photos/puppy.jpg",
       "bWq2s1WEIj+Ydj0vQ697zp+IXMU="},
      {"PUT", "image/jpeg", "Tue, 27 Mar 2007 21:15:45 +0000", "/johnsmith/photos/puppy.jpg",
       "MyyxeRY7whkBe+bq8fHCL/2kKUg="},
      {"GET", "", "Tue, 27 Mar 2007 19:42:41 +0000", "/johnsmith/", "htDYFYduRNen8P9ZfE/s9SuKy0U="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Signature(kDocSecret, StringToSign(c.verb, "", c.type, c.date, c.resource)),
              c.signature)
        << c.resource;
  }
}

// The documentation's upload with x-amz-* headers: names in lower case,
// sorted, values of one name joined with a comma.
TEST(Signing, AmzHeadersAndSubresources) {
  std::string amz = CanonicalAmzHeaders({{"Content-Type", "application/x-download"},
                                         {"x-amz-acl", "public-read"},
                                         {"X-Amz-Meta-ReviewedBy", "joe@johnsmith.net"},
                                         {"X-Amz-Meta-ReviewedBy", "jane@johnsmith.net"},
                                         {"X-Amz-Meta-FileChecksum", "0x02661779"},
                                         {"X-Amz-Meta-ChecksumAlgorithm", "crc32"}});
  EXPECT_EQ(amz,
            "x-amz-acl:public-read\nx-amz-meta-checksumalgorithm:crc32\nx-amz-meta-filechecksum:"
            "0x02661779\n"
            "x-amz-meta-reviewedby:joe@johnsmith.net,jane@johnsmith.net\n");
  EXPECT_EQ(Signature(kDocSecret,
                      StringToSign("PUT", "4gJE4saaMU4BqNR0kLY+lw==", "application/x-download",
                                   "Tue, 27 Mar 2007 21:06:08 +0000", amz,
                                   "/static.johnsmith.net/db-backup.dat.gz")),
            "ilyl83RwaSoYIEdixDQcA4OnAnc=");
  struct Case {
    std::vector<std::pair<std::string, std::string>> query;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{{"prefix", "ABCDE/"}, {"marker", "x"}}, ""},
      {{{"object-lock", ""}}, ""},
      {{{"retention", ""}, {"versionId", "v"}}, "?versionId=v"},
      {{{"versionId", "3HL4kqtJl"}, {"acl", ""}}, "?acl&versionId=3HL4kqtJl"},
      {{{"versions", ""}, {"prefix", "ABCDE/"}, {"key-marker", "k"}}, "?versions"},
      {{{"uploadId", "2~x"}, {"partNumber", "3"}}, "?partNumber=3&uploadId=2~x"},
  };
  for (const Case& c : cases) EXPECT_EQ(SubresourceText(c.query), c.text);
}

TEST(Signing, StringToSignKeepsEmptyFields) {
  EXPECT_EQ(StringToSign("GET", "", "", "D", "/b/k"), "GET\n\n\nD\n/b/k");
  EXPECT_EQ(StringToSign("PUT", "", "binary/octet-stream", "D", "/b/k"),
            "PUT\n\nbinary/octet-stream\nD\n/b/k");
  EXPECT_EQ(CanonicalResource("b", ""), "/b");
  EXPECT_EQ(CanonicalResource("custovel-varomel", "ABCDE/x.LZX"), "/custovel-varomel/ABCDE/x.LZX");
}

TEST(Signing, RequestDateForm) {
  EXPECT_EQ(RequestDate(testing::At(2026, 12, 6, 9, 5, 7, 0, -180)),
            "Sun, 6 Dec 2026 09:05:07 -0300");
  EXPECT_EQ(RequestDate(testing::At(2007, 3, 27, 19, 36, 42, 2)),
            "Tue, 27 Mar 2007 19:36:42 +0000");
  EXPECT_EQ(RequestDate(testing::At(2027, 1, 2, 0, 0, 0, 6, 330)),
            "Sat, 2 Jan 2027 00:00:00 +0530");
  EXPECT_EQ(ZoneText(-120), "-0200");
}

TEST(Signing, NameFunctions) {
  EXPECT_EQ(EncodeObjectName("a b_c"), "a%20b%5Fc");
  EXPECT_EQ(EncodeObjectName(" x/y~! "), "x%2Fy%7E!");
  EXPECT_EQ(EncodeObjectName("ñ"), "%C3%B1");
  EXPECT_EQ(UniqueName("AKID", " x "), "AKID-x");
  EXPECT_EQ(EncodePathSegment("ABCDE/QX7BACKUP-00012_001.LZX", true),
            "ABCDE/QX7BACKUP-00012_001.LZX");
  EXPECT_EQ(EncodePathSegment("a b/c+d", true), "a%20b/c%2Bd");
  EXPECT_EQ(EncodePathSegment("ABCDE/", false), "ABCDE%2F");
  // Dot segments cannot step out of the bucket; other dots stay.
  EXPECT_EQ(EncodePathSegment("ABCDE/../ZZZZZ/x", true), "ABCDE/%2E%2E/ZZZZZ/x");
  EXPECT_EQ(EncodePathSegment("./a/.", true), "%2E/a/%2E");
  EXPECT_EQ(EncodePathSegment("a/.../b.c", true), "a/.../b.c");
}

TEST(S3Storage, AuthorizationLineUsesTheSecretSlotAndTheAccessKeyId) {
  TS3Storage s3("AKIAIOSFODNN7EXAMPLE", kDocSecret, "s3.amazonaws.com", [] { return LocalTime{}; });
  EXPECT_EQ(s3.BuildAuthorization("GET", "", "", "Tue, 27 Mar 2007 19:36:42 +0000",
                                  "/johnsmith/photos/puppy.jpg"),
            "Authorization: AWS AKIAIOSFODNN7EXAMPLE:bWq2s1WEIj+Ydj0vQ697zp+IXMU=");
  EXPECT_EQ(s3.Scheme(), "http://");
  s3.SetUseSSL(true);
  EXPECT_EQ(s3.Scheme(), "https://");
  s3.SetUseSSL(false);
  EXPECT_EQ(s3.Scheme(), "http://");
}

}  // namespace
}  // namespace kestrune::s3
