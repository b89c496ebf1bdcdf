// The real program where a backup could be lost or a failure pass for a
// delivery: two runs at once, a packer that cannot run, more than a
// thousand pieces, an exact multiple of the part size, servers that do not
// take the body, and a kill while the parts are written.
#include <csignal>
#include <functional>
#include <set>
#include <thread>

#include "app/backup_run_fixture.h"
#include "app/frm_backup.h"
#include "localfiles/zip_parts.h"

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
    for (const std::string& line :
         text::SplitLines(ReadFile(inst.program_folder + "/archivos_subidos.log"))) {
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
  // What the packing adds to one stored entry of this name.
  TempDir probe;
  std::string name = "Morvessa_09122026_2300.BAK";
  WriteFile(probe / name, "x");
  uint16_t count = 0;
  std::vector<Piece> parts =
      PackZipIntoParts(probe / "probe", {probe / name}, 52428800, "", false, count);
  ASSERT_EQ(parts.size(), 1u);
  size_t overhead = parts[0].size - 1;
  std::string a = Backup("09122026", 2 * 52428800u - overhead);

  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  EXPECT_EQ(peer_->Keys(),
            (std::vector<std::string>{
                "ABCDE/", "ABCDE/QX7BACKUP-00001.set", "ABCDE/QX7BACKUP-00001_001.LZX",
                "ABCDE/QX7BACKUP-00001_002.LZX", "ABCDE/QX7BACKUP-00001_003.LZX"}));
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
  FaultProxy proxy(peer_->port(),
                   Fault::EarlyReply("PUT", "_001.LZX", testing::HttpReply("200 OK", "")));
  ExpectTheFailedPartKeptAndDelivered(proxy, 30u << 20);
}

// The piece travels with its record's digests and is not read before: a
// service that checks Content-MD5 refuses it, and one that does not (s3rver)
// answers with an ETag that is not the record's MD5. Either way the piece,
// read once more, is found changed on disk: kept, reported, not sent again.
TEST_F(BackupSafetyTest, APendingPieceThatNoLongerMatchesItsRecordIsNotDelivered) {
  testing::FaultProxy refusing(
      peer_->port(),
      Fault::Reply("PUT", "_001.LZX", testing::HttpReply("503 Service Unavailable", "")));
  Settings(refusing.host(), false);
  std::string a = Backup("09122026", 300000);
  ASSERT_EQ(RunKestrune().exit_status, 1) << output;
  std::string part = inst.backup_folder + "/QX7BACKUP-00001_001.LZX";
  std::string bytes = ReadFile(part);
  bytes[1000] ^= 1;  // the disk changed a bit of the waiting part
  WriteFile(part, bytes);

  Settings(peer_->host(), false);
  HostConfig("09/12/2026 23:00", Today());
  EXPECT_EQ(RunKestrune().exit_status, 1) << output;
  std::vector<std::string> log = LogMessages();
  EXPECT_NE(
      std::find(log.begin(), log.end(),
                "No se sube QX7BACKUP-00001_001.LZX: cambió en el disco después de su registro"),
      log.end());
  EXPECT_EQ(std::count(log.begin(), log.end(), "Subiendo archivos pendientes..."), 1)
      << "sent once, not retried";
  EXPECT_EQ(Local(),
            (std::vector<std::string>{a, "QX7BACKUP-00001.set", "QX7BACKUP-00001_001.LZX"}))
      << "kept for someone to look at";
}

TEST_F(BackupSafetyTest, AKillWhileThePartsAreWrittenLeavesTheEarlierBackupAndNothingHalfMade) {
  std::string a = Backup("08122026", 100000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  std::string b = Backup("09122026", 120u << 20);
  HostConfig("09/12/2026 23:00", Today());
  {
    testing::BackgroundProcess run = Start();
    // The first part appears in the staging folder while packing goes on.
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
      << "the file being packed is not in the ledger yet";
  ExpectRestored("QX7BACKUP-00001", false, {a});

  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  EXPECT_EQ(Local(), (std::vector<std::string>{a, b})) << "no staging folder, no stray piece";
  ExpectRestored("QX7BACKUP-00001", false, {a});
  ExpectRestored("QX7BACKUP-00002", false, {b});
}

// A power cut can come at any instant, so what the run writes must reach the
// disk in the right order: every piece before the ledger block that names its
// files, and the host configuration's replacement before its rename. strace
// shows the order of the system calls of a whole run, 7-Zip's included.
TEST_F(BackupSafetyTest, EveryPieceIsOnDiskBeforeTheLedgerNamesItsFiles) {
  for (bool seven_zip : {false, true}) {
    SCOPED_TRACE(seven_zip ? "7-Zip mode" : "zip mode");
    extra_settings = "[Test]\r\nPieceBytes=400000\r\n";
    Settings(peer_->host(), seven_zip);
    std::string day = seven_zip ? "10122026" : "09122026";
    Backup(day, 1000000);
    HostConfig(day.substr(0, 2) + "/12/2026 23:00", "");
    TempDir trace;
    std::vector<std::string> args = {"-f",
                                     "-qq",
                                     "-y",
                                     "-o",
                                     trace / "calls",
                                     "-e",
                                     "trace=openat,write,fsync,fdatasync,rename,renameat,renameat2",
                                     inst.binary,
                                     "ABCDE"};
    // LeakSanitizer cannot work under ptrace; the sanitizer build runs this too.
    ProcessResult r =
        RunProcess("strace", args, inst.root.path(), {{"ASAN_OPTIONS", "detect_leaks=0"}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> calls = text::SplitLines(ReadFile(trace / "calls"));

    auto first = [&](const std::function<bool(const std::string&)>& test, size_t from = 0) {
      for (size_t i = from; i < calls.size(); ++i) {
        if (test(calls[i])) return i;
      }
      return calls.size();
    };
    size_t ledger = first([](const std::string& c) {
      return c.find("write(") != std::string::npos &&
             c.find("archivos_subidos.log>") != std::string::npos &&
             c.find("Fecha: ") != std::string::npos;
    });
    ASSERT_LT(ledger, calls.size()) << "no ledger block written";
    // The pieces this run made, as they were flushed in the staging folder.
    std::set<std::string> flushed;
    for (size_t i = 0; i < ledger; ++i) {
      const std::string& c = calls[i];
      size_t at = c.find(".kestrune-staging-");
      if (c.find("fsync(") == std::string::npos || at == std::string::npos) continue;
      std::string name = c.substr(c.find('/', at) + 1);
      name = name.substr(0, name.find('>'));
      if (ParsePieceName(name)) flushed.insert(name);
    }
    size_t expected_pieces = seven_zip ? 1 + 3 : 3;  // 1 MB in 400 kB pieces (and the stub)
    EXPECT_EQ(flushed.size(), expected_pieces) << "every piece flushed before the ledger";
    size_t record = first([](const std::string& c) {
      return c.find("rename") != std::string::npos && c.find(".set.tmp") != std::string::npos;
    });
    EXPECT_LT(record, ledger) << "the set is marked complete before the ledger names it";
    // A move out of the staging folder: rename("…/.kestrune-staging-…/X", "…/X").
    size_t moved = first([](const std::string& c) {
      size_t to = c.find("\", \"");
      return c.find("rename") != std::string::npos && to != std::string::npos &&
             c.substr(0, to).find(".kestrune-staging-") != std::string::npos &&
             c.substr(to).find(".kestrune-staging-") == std::string::npos;
    });
    ASSERT_LT(moved, calls.size());
    EXPECT_LT(ledger, moved) << "pieces move to their final names only after the ledger";

    size_t config_flush = first([](const std::string& c) {
      return c.find("fsync(") != std::string::npos &&
             c.find("Morvessa.exe.config.kestrune-tmp>") != std::string::npos;
    });
    size_t config_rename = first([](const std::string& c) {
      return c.find("rename") != std::string::npos &&
             c.find("Morvessa.exe.config.kestrune-tmp") != std::string::npos;
    });
    ASSERT_LT(config_rename, calls.size());
    EXPECT_LT(config_flush, config_rename) << "the host configuration is flushed before its rename";
    size_t folder_flush = first(
        [&](const std::string& c) {
          return c.find("fsync(") != std::string::npos &&
                 c.find(inst.program_folder + ">") != std::string::npos;
        },
        config_rename);
    EXPECT_LT(folder_flush, calls.size()) << "and its folder after it";
    peer_ = std::make_unique<S3Peer>();  // the next mode starts from an empty bucket
  }
}

}  // namespace
}  // namespace kestrune
