// The office's identity: made by kestrune-admin keygen, understood by age.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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

// Someone who may write the folder plants links where the secret could go:
// at the name the temporary file once had, and at the file's own name. The
// secret reaches neither link's target, and a link at the file's name is a
// refusal, not a file written through it.
TEST(Keygen, APlantedLinkNeverReceivesTheSecret) {
  TempDir dir;
  std::string stolen = dir / "stolen";
  WriteFile(stolen, "");
  ::chmod(stolen.c_str(), 0666);
  std::string file = dir / "office.key";
  ASSERT_EQ(::symlink(stolen.c_str(), (file + ".kestrune-tmp").c_str()), 0);
  ProcessResult made = RunProcess(KESTRUNE_ADMIN_BINARY, {"keygen", file}, dir.path());
  ASSERT_EQ(made.exit_status, 0) << made.err;
  EXPECT_EQ(ReadFile(stolen), "");
  EXPECT_NE(ReadFile(file).find("AGE-SECRET-KEY-1"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string linked = dir / "linked.key";
  ASSERT_EQ(::symlink((dir / "elsewhere.key").c_str(), linked.c_str()), 0);  // dangling
  ProcessResult refused = RunProcess(KESTRUNE_ADMIN_BINARY, {"keygen", linked}, dir.path());
  EXPECT_EQ(refused.exit_status, kBadRequest) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.key"));
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find("kestrune-secret"), std::string::npos)
        << "no temporary file is left";
  }

  // encode --ini into an existing file: the same, and the other bytes stay.
  std::string ini = dir / "kestrune.ini";
  WriteFile(ini, "[Setup]\r\n7zipModo=S\r\n");
  ::chmod(ini.c_str(), 0644);
  ASSERT_EQ(::symlink(stolen.c_str(), (ini + ".kestrune-tmp").c_str()), 0);
  WriteFile(dir / "stdin", "AKIDEXAMPLE\nwJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n");
  ProcessResult encoded =
      RunProcess("/bin/sh",
                 {"-c", std::string(KESTRUNE_ADMIN_BINARY) + " encode --ini \"$1\" < \"$2\"", "sh",
                  ini, dir / "stdin"},
                 dir.path());
  ASSERT_EQ(encoded.exit_status, 0) << encoded.err;
  EXPECT_EQ(ReadFile(stolen), "");
  EXPECT_EQ(ReadFile(ini).rfind("[Setup]\r\n7zipModo=S\r\n", 0), 0u) << ReadFile(ini);
  EXPECT_NE(ReadFile(ini).find("SecretKey="), std::string::npos);
  ASSERT_EQ(::stat(ini.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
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
