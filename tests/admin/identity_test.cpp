// The office's identity: made by kestrune-admin keygen, understood by age.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "admin/admin.h"
#include "support/test_support.h"

namespace kestrune::admin {
namespace {

using testing::ProcessResult;
using testing::ReadFile;
using testing::RunProcess;
using testing::TempDir;
using testing::WriteFile;

TEST(Keygen, AnIdentityAgeReadsOwnerOnlyAndNeverReplaced) {
  TempDir dir;
  std::string file = dir / "office.key";
  ProcessResult made = RunProcess(KESTRUNE_ADMIN_BINARY, {"keygen", file}, dir.path());
  ASSERT_EQ(made.exit_status, 0) << made.err;
  ASSERT_EQ(made.out.rfind("age1", 0), 0u) << made.out;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // age derives the same public key, and opens what is sealed to it.
  EXPECT_EQ(RunProcess("age-keygen", {"-y", file}, dir.path()).out, made.out);
  std::string recipient = made.out.substr(0, made.out.size() - 1);
  WriteFile(dir / "plain", "the set's password");
  ASSERT_EQ(RunProcess("age", {"-r", recipient, "-o", dir / "sealed", dir / "plain"}, dir.path())
                .exit_status,
            0);
  EXPECT_EQ(RunProcess("age", {"-d", "-i", file, dir / "sealed"}, dir.path()).out,
            "the set's password");
  // The secret is in the file, never on the screen.
  EXPECT_EQ(made.out.find("AGE-SECRET-KEY"), std::string::npos);
  EXPECT_EQ(made.err.find("AGE-SECRET-KEY"), std::string::npos);

  std::string before = ReadFile(file);
  ProcessResult again = RunProcess(KESTRUNE_ADMIN_BINARY, {"keygen", file}, dir.path());
  EXPECT_EQ(again.exit_status, kBadRequest);
  EXPECT_NE(again.err.find("never overwritten"), std::string::npos) << again.err;
  EXPECT_EQ(ReadFile(file), before);
}

TEST(Keygen, IdentitiesOfEitherToolLoadAndOthersAreRefused) {
  TempDir dir;
  ASSERT_EQ(RunProcess(KESTRUNE_ADMIN_BINARY, {"keygen", dir / "ours.key"}, dir.path()).exit_status,
            0);
  ASSERT_EQ(RunProcess("age-keygen", {"-o", dir / "theirs.key"}, dir.path()).exit_status, 0);
  std::string error;
  std::optional<std::vector<std::string>> both =
      LoadIdentities({dir / "ours.key", dir / "theirs.key"}, error);
  ASSERT_TRUE(both) << error;
  EXPECT_EQ(both->size(), 2u);
  WriteFile(dir / "bad.key", "# a comment\nage1notasecret\n");
  EXPECT_FALSE(LoadIdentities({dir / "ours.key", dir / "bad.key"}, error));
  EXPECT_NE(error.find("line 2 is not an age secret key"), std::string::npos) << error;
  EXPECT_FALSE(LoadIdentities({dir / "missing.key"}, error));
}

}  // namespace
}  // namespace kestrune::admin
