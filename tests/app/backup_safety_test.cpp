// The real program where a backup could be lost or a failure pass for a
// delivery: two runs at once, a packer that cannot run, more than a
// thousand pieces, an exact multiple of the part size, servers that do not
// take the body, and a kill in the middle of the split.
#include <csignal>
#include <thread>

#include "app/backup_run_fixture.h"
#include "app/frm_backup.h"
#include "platform/zip_archive.h"

namespace kestrune {
namespace {

using testing::Fault;
using testing::FaultProxy;

class BackupSafetyTest : public ::testing::Test, public BackupRunFixture {
 protected:
  void SetUp() override { Prepare(); }

  // The file lines of the ledger's last block.
  std::vector<std::string> LastLedgerBlock() {
    std::vector<std::string> block;
    for (const std::string& line : text::SplitLines(ReadFile(inst.program_folder + "/archivos_subidos.log"))) {
      if (text::StartsWith(line, "Fecha: ")) {
        block.clear();
      } else {
        block.push_back(line);
      }
    }
    return block;
  }
  // Waits until the run log holds `message`.
  bool WaitForLog(const std::string& message, int timeout_ms = 30000) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
      std::string log = inst.program_folder + "/logcustovel.log";
      if (fs::exists(log) && text::Contains(ReadFile(log), message)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  testing::BackgroundProcess Start() {
    return testing::BackgroundProcess(inst.binary, {"ABCDE"}, inst.root.path());
  }
};

TEST_F(BackupSafetyTest, ASecondRunAtTheSameTimeRefusesAndTouchesNothing) {
  std::string a = Backup("09122026", 3000000);
  // The first run's upload is slowed down so that the second one meets it.
  FaultProxy slow(peer_->port(), Fault::Throttle("PUT", "_001.LZX", 1000000));
  Settings(slow.host(), false);
  testing::BackgroundProcess first = Start();
  ASSERT_TRUE(WaitForLog("Subiendo archivos..."));
  std::string ledger_before = ReadFile(inst.program_folder + "/archivos_subidos.log");
  std::vector<std::string> local_before = Local();

  ProcessResult second = RunKestrune();
  EXPECT_EQ(second.exit_status, 2);
  EXPECT_NE(second.err.find(kMsgAlreadyRunning), std::string::npos) << second.err;
  EXPECT_EQ(ReadFile(inst.program_folder + "/archivos_subidos.log"), ledger_before);
  EXPECT_EQ(Local(), local_before);

  EXPECT_EQ(first.WaitFor(60000), 0);
  EXPECT_EQ(Local(), std::vector<std::string>{a});
  ExpectRestored("QX7BACKUP-00001", false, {a});
}

TEST_F(BackupSafetyTest, ASevenZipThatCannotStartFailsThePackingAndLedgersNothing) {
  Settings(peer_->host(), true);
  fs::remove(inst.root / "7-Zip/7z");
  WriteFile(inst.root / "7-Zip/7z", "#!/bin/sh\nexec /usr/bin/7z \"$@\"\n");
  fs::permissions(inst.root / "7-Zip/7z", fs::perms::owner_read | fs::perms::owner_write);
  std::string a = Backup("09122026", 300000);
  ProcessResult r = RunKestrune();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("7-Zip could not be started"), std::string::npos) << r.err;
  EXPECT_TRUE(LastLedgerBlock().empty()) << "the files stay candidates";
  EXPECT_EQ(peer_->Keys(), std::vector<std::string>{"ABCDE/"});
  EXPECT_EQ(Local(), std::vector<std::string>{a});

  fs::permissions(inst.root / "7-Zip/7z", fs::perms::owner_all);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  ExpectRestored("QX7BACKUP-00001", true, {a});
}

TEST_F(BackupSafetyTest, MoreThanAThousandVolumesAreFoundUploadedAndRestored) {
  extra_settings = "[Test]\r\nPieceBytes=1024\r\n";
  Settings(peer_->host(), true);
  std::string a = Backup("09122026", 1100000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  std::vector<std::string> keys = peer_->Keys();
  EXPECT_GT(keys.size(), 1002u);
  EXPECT_NE(std::find(keys.begin(), keys.end(), "ABCDE/QX7BACKUP-00001.exe.1000"), keys.end());
  EXPECT_EQ(Local(), std::vector<std::string>{a}) << "every volume went, and only once delivered";
  ExpectRestored("QX7BACKUP-00001", true, {a});
}

TEST_F(BackupSafetyTest, AnArchiveOfExactlyTwoPartsGoesWithAnEmptyThirdAndTheNextRunPrunes) {
  // What the zip engine adds to one stored entry of this name.
  TempDir probe;
  std::string name = "Morvessa_09122026_2300.BAK";
  WriteFile(probe / name, "x");
  {
    ZipArchive zip(probe / "probe.LZX");
    zip.AddOrUpdate(probe / name);
    zip.Commit();
  }
  size_t overhead = fs::file_size(probe / "probe.LZX") - 1;
  std::string a = Backup("09122026", 2 * 52428800u - overhead);

  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  EXPECT_EQ(peer_->Keys(), (std::vector<std::string>{"ABCDE/", "ABCDE/QX7BACKUP-00001_001.LZX",
                                                     "ABCDE/QX7BACKUP-00001_002.LZX",
                                                     "ABCDE/QX7BACKUP-00001_003.LZX"}));
  EXPECT_EQ(peer_->Get("ABCDE/QX7BACKUP-00001_003.LZX"), "");
  ExpectRestored("QX7BACKUP-00001", false, {a});
  EXPECT_EQ(Local(), std::vector<std::string>{a});

  std::string b = Backup("10122026", 1000);
  HostConfig("10/12/2026 23:00", Today());
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  std::vector<std::string> log = LogMessages();
  EXPECT_NE(std::find(log.begin(), log.end(), "Eliminando copias antiguas..."), log.end());
  EXPECT_EQ(Local(), (std::vector<std::string>{a, b}));
}

TEST_F(BackupSafetyTest, AServerThatStopsReadingFailsThePartWhichTheNextRunDelivers) {
  extra_settings = "Timeout=1500\r\n";
  FaultProxy proxy(peer_->port(), Fault::StopReading("PUT", "_001.LZX"));
  ExpectTheFailedPartKeptAndDelivered(proxy, 30u << 20);
}

TEST_F(BackupSafetyTest, AServerThatSaysOkBeforeReadingTheBodyDeliversNothing) {
  FaultProxy proxy(peer_->port(), Fault::EarlyReply("PUT", "_001.LZX", testing::HttpReply("200 OK", "")));
  ExpectTheFailedPartKeptAndDelivered(proxy, 30u << 20);
}

TEST_F(BackupSafetyTest, AKillDuringTheSplitLeavesTheEarlierBackupAndNothingHalfMade) {
  std::string a = Backup("08122026", 100000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  std::string b = Backup("09122026", 120u << 20);
  HostConfig("09/12/2026 23:00", Today());
  {
    testing::BackgroundProcess run = Start();
    // The first part appears in the staging folder while the split goes on.
    bool splitting = false;
    for (int waited = 0; !splitting && waited < 60000; waited += 2) {
      for (auto& e : fs::directory_iterator(inst.backup_folder)) {
        if (e.is_directory() && fs::exists(e.path() / "QX7BACKUP-00002_001.LZX")) splitting = true;
      }
      if (!splitting) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(splitting);
    run.Signal(SIGKILL);
    run.WaitFor(10000);
  }
  EXPECT_TRUE(LastLedgerBlock().size() == 1 && text::EndsWith(LastLedgerBlock()[0], a))
      << "the file being split is not in the ledger yet";
  ExpectRestored("QX7BACKUP-00001", false, {a});

  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  EXPECT_EQ(Local(), (std::vector<std::string>{a, b})) << "no staging folder, no stray piece";
  ExpectRestored("QX7BACKUP-00001", false, {a});
  ExpectRestored("QX7BACKUP-00002", false, {b});
}

}  // namespace
}  // namespace kestrune
