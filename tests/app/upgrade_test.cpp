// An upgrade from the earlier program: it left pieces in the backup folder
// without a set record (it deleted each piece once delivered, and left
// 7-Zip stubs behind). The first run of this version delivers every set the
// pieces and the bucket together complete, removes what the bucket holds
// already, and sets aside the rest for a person, saying so on every run.
#include "app/backup_run_fixture.h"
#include "app/frm_backup.h"
#include "localfiles/packers.h"
#include "s3/s3storage.h"

namespace kestrune {
namespace {

constexpr int32_t kPart = 100000;

class UpgradeTest : public ::testing::Test, public BackupRunFixture {
 protected:
  void SetUp() override {
    Prepare();
    extra_settings = "[Test]\r\nPieceBytes=" + std::to_string(kPart) + "\r\n";
    Settings(peer_->host(), false);
  }

  // A zip set as the earlier program cut it, in `work`; returns its parts.
  std::vector<std::string> ZipSet(const std::string& base, const std::string& day, size_t size) {
    std::string name = Backup(day, size);
    fs::rename(inst.backup_folder + "/" + name, work / name);  // packed and gone, as a host rotates them
    PackWithZip(work / (base + ".LZX"), {work / name});
    uint16_t count = 0;
    std::vector<std::string> parts;
    for (const Piece& p : SplitFile(work / base, kPart, count)) parts.push_back(p.name);
    ledger += work / name + "\r\n";
    return parts;
  }
  void Leave(const std::string& name) { fs::copy_file(work / name, inst.backup_folder + "/" + name); }
  void Upload(const std::string& name) {
    TS3Storage s3(S3Peer::kAccessKeyId, S3Peer::kSecret, peer_->host(),
                  [] { return LocalTimeFromUnix(std::time(nullptr)); });
    s3.SetUseSSL(false);
    MemoryStream data(ReadFile(work / name));
    ASSERT_TRUE(s3.PutObject(S3Peer::kBucket, "ABCDE/" + name, data, true));
  }

  TempDir work;
  std::string ledger = "Fecha: 01/12/2026 23:00:00\r\n";
};

TEST_F(UpgradeTest, TheEarlierProgramsPiecesAreDeliveredRemovedOrSetAside) {
  // 1: every part still on disk, nothing delivered.
  std::vector<std::string> one = ZipSet("QX7BACKUP-00001", "05122026", 250000);
  for (const std::string& p : one) Leave(p);
  // 2: the first part delivered and deleted, the rest waiting.
  std::vector<std::string> two = ZipSet("QX7BACKUP-00002", "06122026", 250000);
  Upload(two[0]);
  Leave(two[1]);
  Leave(two[2]);
  // 3: 7-Zip volumes, the stub delivered and left behind, no volume delivered.
  std::string c = Backup("07122026", 9000);
  fs::rename(inst.backup_folder + "/" + c, work / c);
  ASSERT_EQ(RunProcess("7z", {"a", "-mx1", "-v4096b", "-sfx", work / "QX7BACKUP-00003.exe", "--", work / c},
                       work.path())
                .exit_status,
            0);
  ledger += work / c + "\r\n";
  Upload("QX7BACKUP-00003.exe");
  for (auto& e : fs::directory_iterator(work.path())) {
    std::string name = e.path().filename();
    if (text::StartsWith(name, "QX7BACKUP-00003.")) Leave(name);
  }
  // 4: cut short, the parts after the second gone: nothing can complete it.
  std::vector<std::string> four = ZipSet("QX7BACKUP-00004", "08122026", 250000);
  Leave(four[0]);
  Leave(four[1]);
  WriteFile(inst.program_folder + "/archivos_subidos.log", ledger);

  ProcessResult first = RunKestrune();
  EXPECT_EQ(first.exit_status, 1) << output;
  std::string aside = inst.backup_folder + "/" + kAsideFolderName;
  EXPECT_TRUE(text::Contains(first.err, "Hay piezas apartadas para revisar en " + aside)) << first.err;
  ExpectRestored("QX7BACKUP-00001", false, {"Morvessa_05122026_2300.BAK"});
  ExpectRestored("QX7BACKUP-00002", false, {"Morvessa_06122026_2300.BAK"});
  ExpectRestored("QX7BACKUP-00003", true, {c});
  std::vector<std::string> keys = peer_->Keys();
  EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [](const std::string& k) { return text::Contains(k, "00004"); }),
            0);
  // Delivered pieces and records are gone, the stub that was a leftover too.
  EXPECT_EQ(Local(), std::vector<std::string>{kAsideFolderName});
  std::vector<std::string> set_aside;
  for (auto& e : fs::directory_iterator(aside)) set_aside.push_back(e.path().filename());
  std::sort(set_aside.begin(), set_aside.end());
  EXPECT_EQ(set_aside, (std::vector<std::string>{four[0], four[1]}));

  // Every run says so while the folder is not empty; once a person has
  // emptied it, runs end well again.
  ProcessResult second = RunKestrune();
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_TRUE(text::Contains(second.err, aside)) << second.err;
  fs::remove_all(aside);
  EXPECT_EQ(RunKestrune().exit_status, 0) << output;
}

}  // namespace
}  // namespace kestrune
