#include "s3/signing_v4.h"

#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "s3/signing.h"

namespace kestrune {
namespace {

using namespace s3v4;

constexpr char kKeyId[] = "AKIAIOSFODNN7EXAMPLE";
constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr char kHost[] = "examplebucket.s3.amazonaws.com";

std::string Sign(const Request& r) {
  LocalTime t{2013, 5, 24, 0, 0, 0, 5, 0};
  std::string scope = Scope(DateStamp(t), "us-east-1");
  std::string to_sign = StringToSign(AmzDate(t), scope, CanonicalRequest(r));
  return Signature(SigningKey(kSecret, DateStamp(t), "us-east-1"), to_sign);
}

// AWS's published examples of signature version 4 for S3.
TEST(SigningV4, AwsPublishedExamples) {
  std::vector<std::pair<std::string, std::string>> base = {
      {"Host", kHost}, {"x-amz-date", "20130524T000000Z"}, {"x-amz-content-sha256", kEmptyPayloadHash}};

  Request get{"GET", "/test.txt", {}, base, kEmptyPayloadHash};
  get.headers.push_back({"Range", "bytes=0-9"});
  EXPECT_EQ(Sign(get), "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(SignedHeaders(get), "host;range;x-amz-content-sha256;x-amz-date");

  std::string body_hash = crypto::HexLower(crypto::Sha256("Welcome to Amazon S3."));
  Request put{"PUT", s3::EncodePathSegment("/test$file.text", true), {},
              {{"Host", kHost}, {"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-date", "20130524T000000Z"},
               {"x-amz-storage-class", "REDUCED_REDUNDANCY"}, {"x-amz-content-sha256", body_hash}},
              body_hash};
  EXPECT_EQ(put.canonical_uri, "/test%24file.text");
  EXPECT_EQ(Sign(put), "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");

  Request lifecycle{"GET", "/", {{"lifecycle", ""}}, base, kEmptyPayloadHash};
  EXPECT_EQ(Sign(lifecycle), "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");

  Request list{"GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, base, kEmptyPayloadHash};
  EXPECT_EQ(Sign(list), "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
  EXPECT_EQ(AuthorizationValue(kKeyId, "20130524/us-east-1/s3/aws4_request", SignedHeaders(list), Sign(list)),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
            "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(SigningV4, DatesAreTakenInUtcAndValuesTrimmed) {
  // 21:30 on the 23rd three hours west of UTC is 00:30 on the 24th in UTC.
  LocalTime west{2013, 5, 23, 21, 30, 0, 4, -180};
  EXPECT_EQ(AmzDate(west), "20130524T003000Z");
  EXPECT_EQ(DateStamp(west), "20130524");
  Request r{"GET", "/", {}, {{"X-Odd", "  a   b \t c "}}, kEmptyPayloadHash};
  EXPECT_NE(CanonicalRequest(r).find("\nx-odd:a b c\n"), std::string::npos) << CanonicalRequest(r);
  EXPECT_EQ(UriEncode("a b/ñ+~%"), "a%20b%2F%C3%B1%2B~%25");
}

}  // namespace
}  // namespace kestrune
