// Backups encrypted to the office's public key, end to end against s3rver:
// the real uploader packs with EncryptTo, and the sets open with
// kestrune-admin and the identity, and by hand with Debian's age, 7-Zip and
// bsdtar; without the identity nothing opens, and nothing on the shop PC or
// in a command line gives the password away.
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "admin/admin_fixture.h"
#include "localfiles/packers.h"

namespace kestrune {
namespace {

class EncryptedBackupTest : public ::testing::Test, public AdminFixture {
 protected:
  void SetUp() override {
    PrepareAdmin();
    ASSERT_EQ(Admin({"keygen", office / "office.key"}).exit_status, 0) << said;
    public_key = text::Trim(said.substr(0, said.find('\n')));
    ASSERT_TRUE(text::StartsWith(public_key, "age1")) << said;
    extra_setup = "EncryptTo=" + public_key + "\r\n";
  }

  // Every command line seen while `run` runs (sampled from /proc as fast as
  // it can be read, so that a packer of a second or more is caught).
  std::set<std::string> CommandLinesDuring(const std::function<void()>& run) {
    std::set<std::string> seen;
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        for (auto& e : fs::directory_iterator("/proc")) {
          try {
            std::ifstream in(e.path() / "cmdline", std::ios::binary);
            std::string line((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            if (!line.empty()) seen.insert(line);
          } catch (const std::exception&) {
            // The process ended between the open and the read (ESRCH).
          }
        }
      }
    });
    run();
    done = true;
    sampler.join();
    return seen;
  }

  // Whether any file under `folder` holds `secret`.
  static std::vector<std::string> FilesHolding(const std::string& folder,
                                               const std::string& secret) {
    std::vector<std::string> found;
    for (auto& e : fs::recursive_directory_iterator(folder)) {
      if (e.is_regular_file() && ReadFile(e.path()).find(secret) != std::string::npos)
        found.push_back(e.path());
    }
    return found;
  }

  void RoundTrip(bool seven_zip) {
    Settings(peer_->host(), seven_zip, 10);
    std::string a = Backup("09122026", 12u << 20), b = Backup("10122026", 300000);
    std::set<std::string> command_lines =
        CommandLinesDuring([&] { ASSERT_EQ(RunKestrune().exit_status, 0) << output; });
    std::vector<std::string> keys = peer_->Keys();
    ASSERT_NE(std::find(keys.begin(), keys.end(), "ABCDE/QX7BACKUP-00001.key"), keys.end());

    // kestrune-admin with the identity; without it, or with another, nothing.
    ASSERT_EQ(
        Admin({"restore", "ABCDE", "--to", office / "out", "--identity", office / "office.key"})
            .exit_status,
        0)
        << said;
    std::map<std::string, std::string> restored = Restored(office / "out");
    EXPECT_EQ(restored.size(), 2u);
    EXPECT_TRUE(restored[a] == originals[a] && restored[b] == originals[b]);
    EXPECT_EQ(Admin({"restore", "ABCDE", "--to", office / "none"}).exit_status, 1);
    EXPECT_NE(said.find("--identity FILE"), std::string::npos) << said;
    EXPECT_NE(said.find(public_key), std::string::npos) << "names the key it is sealed to";
    ASSERT_EQ(RunProcess("age-keygen", {"-o", office / "other.key"}, office.path()).exit_status, 0);
    EXPECT_EQ(
        Admin({"restore", "ABCDE", "--to", office / "none", "--identity", office / "other.key"})
            .exit_status,
        1);
    EXPECT_NE(said.find("QX7BACKUP-00001.key cannot be opened"), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(office / "none/" + a));
    EXPECT_EQ(Admin({"verify", "ABCDE", "--identity", office / "office.key"}).exit_status, 0)
        << said;
    EXPECT_NE(said.find("files tested"), std::string::npos) << said;
    // The report says it is encrypted, and --deep to which key.
    Admin({"report", "--json", "--deep"});
    EXPECT_NE(said.find("\"encrypted\": true"), std::string::npos) << said;
    EXPECT_NE(said.find("\"encrypted_to\": [\"" + public_key + "\"]"), std::string::npos) << said;

    // By hand: age opens the key file, 7-Zip (and bsdtar for zip) the pieces.
    ASSERT_EQ(Admin({"password", "ABCDE", "1", "--identity", office / "office.key"}).exit_status,
              0);
    std::string password = text::Trim(said);
    EXPECT_GE(password.size(), 26u) << "at least 128 bits";
    std::string pieces = office / "pieces";
    Bucket().Download("ABCDE/", pieces);
    ProcessResult age = RunProcess(
        "age", {"-d", "-i", office / "office.key", pieces + "/QX7BACKUP-00001.key"}, office.path());
    EXPECT_EQ(text::Trim(age.out), password) << age.err;
    std::string by_hand = office / "by-hand";
    if (seven_zip) {
      std::string first = pieces + "/QX7BACKUP-00001.exe.001";
      EXPECT_NE(RunProcess("7z", {"l", first}, office.path()).exit_status, 0)
          << "the names are hidden too";
      EXPECT_EQ(RunProcess("7z", {"x", "-p" + password, "-o" + by_hand, first}, office.path())
                    .exit_status,
                0);
    } else {
      std::string joined;
      for (int k = 1; fs::exists(pieces + "/" + PartName("QX7BACKUP-00001", k)); ++k)
        joined += ReadFile(pieces + "/" + PartName("QX7BACKUP-00001", k));
      WriteFile(office / "joined.zip", joined);
      EXPECT_NE(RunProcess("unzip", {"-t", office / "joined.zip"}, office.path()).exit_status, 0);
      EXPECT_EQ(RunProcess("7z", {"x", "-p" + password, "-o" + by_hand, office / "joined.zip"},
                           office.path())
                    .exit_status,
                0);
      fs::create_directories(office / "bsdtar");
      ProcessResult tar = RunProcess(
          "bsdtar",
          {"-x", "--passphrase", password, "-C", office / "bsdtar", "-f", office / "joined.zip"},
          office.path());
      EXPECT_EQ(tar.exit_status, 0) << tar.err;
      EXPECT_TRUE(ReadFile(office / ("bsdtar/" + a)) == originals[a]);
      // Not one 64-byte run of a backup travels in the clear.
      for (size_t at = 0; at + 64 <= originals[a].size(); at += 4093)
        ASSERT_EQ(joined.find(originals[a].substr(at, 64)), std::string::npos) << at;
    }
    EXPECT_TRUE(ReadFile(by_hand + "/" + a) == originals[a]);

    // The shop PC keeps no password and no secret key; no command line showed it.
    EXPECT_EQ(FilesHolding(inst.root.path(), password), std::vector<std::string>{});
    EXPECT_EQ(FilesHolding(inst.root.path(), "AGE-SECRET-KEY-"), std::vector<std::string>{});
    bool packer_seen = false;
    for (const std::string& line : command_lines) {
      EXPECT_EQ(line.find(password), std::string::npos) << line;
      packer_seen = packer_seen || line.find("QX7BACKUP-00001") != std::string::npos;
    }
    if (seven_zip) {
      EXPECT_TRUE(packer_seen) << "the sampler never saw 7-Zip's command line";
    }
  }

  testing::TempDir office;  // the office's own machine
  std::string public_key;
};

TEST_F(EncryptedBackupTest, ZipModeOpensWithTheIdentityAndStandardToolsOnly) {
  RoundTrip(false);
}

TEST_F(EncryptedBackupTest, SevenZipModeOpensWithTheIdentityAndStandardToolsOnly) {
  RoundTrip(true);
}

}  // namespace
}  // namespace kestrune
