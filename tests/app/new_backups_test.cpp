// Which backup files a whole run takes, and when: never one still being
// written, nor one that changed while it was packed; one sealed truncated by
// an earlier version is packed again, once; no day is skipped while a new
// file waits; a reply cut after its status line is sent again; and the upload
// date follows a set delivered late.
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/backup_run_fixture.h"
#include "localfiles/settings.h"
#include "platform/files.h"
#include "support/fault_proxy.h"
#include "support/open_gate.h"

namespace kestrune {
namespace {

using testing::Fault;
using testing::FaultProxy;

constexpr char kNewest[] = "Morvessa_10122026_2300.BAK";

// Appends to a file from a thread of its own, as a database's job or a copy
// from another machine writes a backup, until Finish().
class SlowWriter {
 public:
  explicit SlowWriter(std::string path) : path_(std::move(path)) {
    testing::WriteFile(path_, "");
    thread_ = std::thread([this] {
      for (unsigned n = 0; !stop_; ++n) {
        Append(testing::PseudoRandomBytes(16384, 100 + n));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~SlowWriter() { Finish(); }
  // Stops writing; returns the whole file as written.
  std::string Finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return written_;
  }

 private:
  void Append(const std::string& bytes) {
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    out << bytes;
    out.flush();
    written_ += bytes;
  }

  std::string path_;
  std::string written_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class NewBackupsTest : public ::testing::TestWithParam<bool>, public BackupRunFixture {
 protected:
  void SetUp() override { Prepare(); }
  bool SevenZip() const { return GetParam(); }
  void Use(const std::string& host) { Settings(host, SevenZip()); }
  std::string Ledger() { return ReadFile(inst.program_folder + "/archivos_subidos.log"); }
  std::string Log() { return ReadFile(inst.program_folder + "/logcustovel.log"); }
  std::string UploadDate() {
    return ReadAppSetting(inst.program_folder + "/Morvessa.exe.config", "appSettings",
                          "ultimo_lzx");
  }
  // A fresh bucket, backup folder and program files, for one case of a table.
  void Fresh() {
    peer_ = std::make_unique<testing::S3Peer>();
    HostConfig("11/12/2026 23:00", "");
    for (auto& e : fs::directory_iterator(inst.backup_folder)) fs::remove_all(e.path());
    for (const char* name : {"archivos_subidos.log", "logcustovel.log", "kestrune-registros"})
      fs::remove_all(inst.program_folder + "/" + name);
  }
  bool Logged(const std::string& line) {
    std::vector<std::string> log = LogMessages();
    return std::find(log.begin(), log.end(), line) != log.end();
  }
};

// The writer is still at work when the run starts: a run that may not wait
// leaves the file, named, out of the archive and the ledger; a run that may
// waits, says so, and packs the whole file once the writer is done.
TEST_P(NewBackupsTest, AFileStillBeingWrittenIsLeftThenPackedWhole) {
  std::string a = Backup("09122026", 20000);
  SlowWriter writer(inst.backup_folder + "/" + kNewest);
  extra_setup = "SettleWaitMinutes=0\r\n";
  Use(peer_->host());
  EXPECT_EQ(RunKestrune().exit_status, 1) << output;
  EXPECT_TRUE(text::Contains(
      output,
      std::string(kNewest) + " todavía se está escribiendo: queda para la próxima ejecución"))
      << output;
  EXPECT_FALSE(text::Contains(Ledger(), kNewest));
  EXPECT_TRUE(text::Contains(Ledger(), a)) << "the settled file goes on its own" << Log();
  ExpectRestored("QX7BACKUP-00001", SevenZip(), {a});

  extra_setup = "SettleSeconds=1\r\n";
  Use(peer_->host());
  testing::BackgroundProcess run(inst.binary, {"ABCDE"}, inst.root.path());
  ASSERT_TRUE(testing::WaitUntil([&] {
    return text::Contains(Log(), std::string("Esperando a que termine de escribirse ") + kNewest);
  }));
  originals[kNewest] = writer.Finish();
  ASSERT_EQ(run.WaitFor(120000), 0) << Log();
  ExpectRestored("QX7BACKUP-00002", SevenZip(), {kNewest});
  EXPECT_TRUE(text::Contains(Ledger(), kNewest));
}

// The packer's first open of the file is held while the test appends to it:
// the set is discarded before its record, nothing of it reaches the ledger
// or the bucket, and the next run packs the file as it now is.
TEST_P(NewBackupsTest, AFileChangedWhilePackedDiscardsTheSet) {
  std::string b = Backup("10122026", 200000);
  std::string path = inst.backup_folder + "/" + b;
  std::string more = testing::PseudoRandomBytes(5000, 7);
  Use(peer_->host());
  {
    testing::OpenGate gate(path,
                           [&] { std::ofstream(path, std::ios::binary | std::ios::app) << more; });
    EXPECT_EQ(RunKestrune().exit_status, 1) << output;
    ASSERT_TRUE(gate.Done());
  }
  EXPECT_TRUE(text::Contains(output, b + " cambió mientras se empaquetaba")) << output;
  EXPECT_EQ(Local(), std::vector<std::string>{b}) << "no piece, record or staging folder is left";
  EXPECT_FALSE(text::Contains(Ledger(), b));
  EXPECT_EQ(peer_->Keys(), std::vector<std::string>{"ABCDE/"});

  originals[b] += more;
  extra_setup = "SettleSeconds=1\r\n";
  Use(peer_->host());
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  ExpectRestored("QX7BACKUP-00001", SevenZip(), {b});
}

INSTANTIATE_TEST_SUITE_P(Modes, NewBackupsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SevenZip" : "Zip"; });

class NewBackupsZipTest : public NewBackupsTest {};

// What an installation already hit holds: the ledger names the file, and
// the record of the set that sealed it says another size. The first run
// after the upgrade (which keeps no record yet: it reads the bucket's) packs
// it again though the two dates agree, and later runs do not.
TEST_F(NewBackupsZipTest, AFileSealedTruncatedIsPackedAgainOnce) {
  for (bool upgrade : {false, true}) {
    SCOPED_TRACE(upgrade ? "records only in the bucket" : "records kept here");
    Fresh();
    Settings(peer_->host(), false);
    std::string whole = testing::PseudoRandomBytes(300000, 10);
    testing::WriteBackupFile(inst.backup_folder + "/" + kNewest, whole.substr(0, 100000));
    ASSERT_EQ(RunKestrune().exit_status, 0) << output;
    if (upgrade) fs::remove_all(inst.program_folder + "/kestrune-registros");

    testing::WriteBackupFile(inst.backup_folder + "/" + kNewest, whole);
    originals[kNewest] = whole;
    HostConfig(Today(), Today());
    ASSERT_EQ(RunKestrune().exit_status, 0) << output;
    EXPECT_TRUE(Logged("ultimo_lzx coincide con UltimoBackUp, pero " + std::string(kNewest) +
                       " cambió después de empaquetarse: no se omite la copia"));
    EXPECT_TRUE(Logged(std::string(kNewest) +
                       " ya se empaquetó, pero mide 300000 bytes y su registro dice 100000: se "
                       "empaqueta de nuevo"));
    ExpectRestored("QX7BACKUP-00002", false, {kNewest});

    std::vector<std::string> keys = peer_->Keys();
    ASSERT_EQ(RunKestrune().exit_status, 0) << output;
    EXPECT_EQ(LogMessages().back(), "Verificando copias...");
    EXPECT_EQ(peer_->Keys(), keys);
  }
}

// 23:30 with the PC's clock two hours ahead: ultimo_lzx says tomorrow. The
// next day the host writes that same date into UltimoBackUp, and the day's
// new backup file is packed all the same.
TEST_F(NewBackupsZipTest, AClockThatRanAheadOnceSkipsNoLaterDay) {
  auto run_at = [&](const std::string& when) {
    ProcessResult r =
        testing::RunProcess("env",
                            // Only the clock moves: the files' times stay as the disk has them.
                            // (A sanitizer's runtime wants to come first among the
                            // libraries; faketime's goes before it.)
                            {"TZ=UTC", "FAKETIME_DONT_FAKE_MONOTONIC=1", "NO_FAKE_STAT=1",
                             "ASAN_OPTIONS=verify_asan_link_order=0", "faketime", "-f",
                             "@" + when, inst.binary, "ABCDE"},
                            inst.root.path());
    output = r.out + r.err;
    return r.exit_status;
  };
  std::string a = Backup("13122026", 20000);
  files::SetModifiedTime(inst.backup_folder + "/" + a, 1797202800);  // 2026-12-13 23:00 UTC
  HostConfig("13/12/2026 23:00", "");
  ASSERT_EQ(run_at("2026-12-14 01:30:00"), 0) << output;
  EXPECT_EQ(UploadDate(), "14/12/2026");

  std::string b = Backup("14122026", 20000);
  files::SetModifiedTime(inst.backup_folder + "/" + b, 1797289200);  // 2026-12-14 23:00 UTC
  HostConfig("14/12/2026", "14/12/2026");
  ASSERT_EQ(run_at("2026-12-14 23:30:00"), 0) << output;

  EXPECT_TRUE(Logged("ultimo_lzx coincide con UltimoBackUp, pero " + b +
                     " no se ha empaquetado todavía: no se omite la copia"));
  ExpectRestored("QX7BACKUP-00002", false, {b});
}

// Each kind of reply cut once after its status line is sent again within
// Retries: the run delivers everything in the same run and ends with 0.
TEST_F(NewBackupsZipTest, ARepliesCutAfterTheirStatusLineAreSentAgain) {
  std::string recipient;
  {
    TempDir office;
    ASSERT_EQ(testing::RunProcess("age-keygen", {"-o", office / "k"}, office.path()).exit_status,
              0);
    recipient =
        text::Trim(testing::RunProcess("age-keygen", {"-y", office / "k"}, office.path()).out);
  }
  struct Case {
    const char* name;
    Fault fault;
    std::string settings;  // besides Retries
    std::string setup;
  };
  const Case cases[] = {
      {"the listing", Fault::CutReply("GET", "prefix=", 100), "", ""},
      {"a piece", Fault::CutReply("PUT", "_001.LZX", 100), "", ""},
      {"the key file", Fault::CutReply("PUT", ".key", 100), "", "EncryptTo=" + recipient + "\r\n"},
      {"the start of an upload in chunks", Fault::CutReply("POST", "?uploads", 100),
       "ChunkMiB=5\r\n", ""},
      {"its completion", Fault::CutReply("POST", "uploadId=", 100), "ChunkMiB=5\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    std::string a = Backup("09122026", 6u << 20);
    FaultProxy proxy(peer_->port(), c.fault.Times(1));
    extra_settings = c.settings + "Retries=2\r\n";
    extra_setup = c.setup;
    Settings(proxy.host(), false);
    ASSERT_EQ(RunKestrune().exit_status, 0) << output;
    EXPECT_EQ(proxy.hits(), 1);
    EXPECT_EQ(Local(), std::vector<std::string>{a}) << "everything delivered";
    if (c.setup.empty()) ExpectRestored("QX7BACKUP-00001", false, {a});
  }
  extra_settings.clear();
  extra_setup.clear();
}

// A run killed while it uploads leaves its set waiting and the host's date
// as it was; the next run delivers the set and writes the date, though it
// then skips (the dates agree and nothing new waits).
TEST_F(NewBackupsZipTest, ASetDeliveredLateWritesTheUploadDate) {
  std::string a = Backup("09122026", 20000);
  HostConfig("09/12/2026 23:00", "01/12/2026");
  {
    FaultProxy stall(peer_->port(), Fault::Stall("PUT", "_001.LZX"));
    Settings(stall.host(), false);
    testing::BackgroundProcess run(inst.binary, {"ABCDE"}, inst.root.path());
    ASSERT_TRUE(testing::WaitUntil([&] { return stall.hits() == 1; }));
    run.Signal(SIGKILL);
    ASSERT_EQ(run.WaitFor(10000), 128 + SIGKILL);
  }
  EXPECT_EQ(UploadDate(), "01/12/2026");
  HostConfig("01/12/2026", "01/12/2026");
  Settings(peer_->host(), false);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  EXPECT_EQ(LogMessages().back(), "Verificando copias...") << "the run skipped";
  EXPECT_EQ(UploadDate(), Today());
  ExpectRestored("QX7BACKUP-00001", false, {a});
}

}  // namespace
}  // namespace kestrune
