#include <gtest/gtest.h>

#include "s3/signing.h"
#include "support/test_support.h"

namespace kestrune::s3 {
namespace {

TEST(Signing, AgreesWithTheOpensslCommand) {
  std::string to_sign =
      StringToSign("PUT", "", "binary/octet-stream", "Sun, 6 Dec 2026 09:05:07 -0300",
                   "/custovel-varomel/ABCDE/QX7BACKUP-00012_001.LZX");
  testing::TempDir dir;
  testing::WriteFile(dir / "msg", to_sign);
  testing::ProcessResult r = testing::RunProcess(
      "/bin/sh", {"-c", "openssl dgst -sha1 -hmac 'kestrune-secret' -binary msg | base64"},
      dir.path());
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(Signature("kestrune-secret", to_sign) + "\n", r.out);
}

}  // namespace
}  // namespace kestrune::s3
