// Every run ends, and leaves what it could not deliver for the next one: a
// server that trickles its reply or never answers, a stop asked for by the
// system (SIGTERM) or the user (SIGINT), and the run's own ceiling.
#include <csignal>

#include "app/backup_run_fixture.h"

namespace kestrune {
namespace {

using testing::Fault;
using testing::FaultProxy;

class RunEndsTest : public ::testing::Test, public BackupRunFixture {
 protected:
  void SetUp() override { Prepare(); }

  std::string Log() { return ReadFile(inst.program_folder + "/logcustovel.log"); }
  // A new bucket, an empty backup folder and no ledger: the next case's world.
  void Fresh() {
    peer_ = std::make_unique<S3Peer>();
    originals.clear();
    for (auto& e : fs::directory_iterator(inst.backup_folder)) fs::remove_all(e.path());
    fs::remove(inst.program_folder + "/archivos_subidos.log");
    HostConfig("11/12/2026 23:00", "");
  }
  // The run's exit status, or -1 when it did not end within `timeout_ms`.
  int Finish(testing::BackgroundProcess& run, int timeout_ms) { return run.WaitFor(timeout_ms); }
};

// One byte of the reply's head every half second, or no reply at all: the
// part fails within Timeout, stays with its record, and the next run
// delivers it.
TEST_F(RunEndsTest, AServerThatTricklesOrNeverAnswersCannotHoldTheRun) {
  extra_settings = "Timeout=1000\r\n";
  for (const Fault& fault : {Fault::Trickle("PUT", "_001.LZX", 500), Fault::Stall("PUT", "_001.LZX")}) {
    SCOPED_TRACE(fault.kind == Fault::kTrickle ? "trickle" : "stall");
    Fresh();
    FaultProxy proxy(peer_->port(), fault);
    ExpectTheFailedPartKeptAndDelivered(proxy);
  }
}

// SIGTERM (the system shutting down) and SIGINT end the run within seconds,
// the transfer in flight cut: exit 1, the set pending, and the next run
// delivers it. No second signal is needed.
TEST_F(RunEndsTest, AStopRequestEndsTheRunAtOnceAndTheNextRunDelivers) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    Fresh();
    // 3 MB at 100 kB/s: half a minute, were it not stopped.
    FaultProxy slow(peer_->port(), Fault::Throttle("PUT", "_001.LZX", 100000));
    Settings(slow.host(), false, 1);
    std::string a = Backup("09122026", 3000000);
    {
      testing::BackgroundProcess run(inst.binary, {"ABCDE"}, inst.root.path());
      ASSERT_TRUE(testing::WaitUntil([&] { return slow.received() > 200000; })) << "the upload never began";
      run.Signal(signal);
      EXPECT_EQ(Finish(run, 10000), 1) << "ended within seconds";
    }
    EXPECT_TRUE(text::Contains(Log(), "Ejecución detenida por un pedido de cierre")) << Log();
    EXPECT_EQ(Local(), (std::vector<std::string>{a, "QX7BACKUP-00001.set", "QX7BACKUP-00001_001.LZX"}));

    Settings(peer_->host(), false);
    HostConfig("09/12/2026 23:00", Today());
    ASSERT_EQ(RunKestrune().exit_status, 0) << output;
    EXPECT_EQ(Local(), std::vector<std::string>{a});
    ExpectRestored("QX7BACKUP-00001", false, {a});
  }
}

// A line so slow that every wait is answered within Timeout: only the run's
// ceiling ends it.
TEST_F(RunEndsTest, TheCeilingEndsARunThatWouldNeverFinish) {
  extra_settings = "MaxRunMinutes=1\r\n";
  FaultProxy slow(peer_->port(), Fault::Throttle("PUT", "_001.LZX", 20000));  // 2 MB: 100 s
  Settings(slow.host(), false);
  std::string a = Backup("09122026", 2000000);
  testing::BackgroundProcess run(inst.binary, {"ABCDE"}, inst.root.path());
  EXPECT_EQ(Finish(run, 120000), 1);
  EXPECT_TRUE(text::Contains(Log(), "alcanzó su límite de 1 minutos (MaxRunMinutes)")) << Log();
  EXPECT_EQ(Local(), (std::vector<std::string>{a, "QX7BACKUP-00001.set", "QX7BACKUP-00001_001.LZX"}));
  extra_settings.clear();
  Settings(peer_->host(), false);
  HostConfig("09/12/2026 23:00", Today());
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  ExpectRestored("QX7BACKUP-00001", false, {a});
}

}  // namespace
}  // namespace kestrune
