// The promise the program exists for, under one fault at a time: a backup
// piece is deleted locally only when it is in the bucket with the same
// bytes, the previous complete backup survives, and a run without the fault
// delivers everything. The real program runs against s3rver through a fault
// proxy; the bucket is read with s3cmd and the pieces unpacked with
// unzip and 7z. Each packing mode prints a table of its cases.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/clock.h"
#include "platform/text.h"
#include "support/fault_proxy.h"
#include "support/ping_sink.h"
#include "support/s3_peer.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::Fault;
using testing::HttpReply;
using testing::ProcessResult;
using testing::ReadFile;
using testing::RunProcess;
using testing::S3Peer;
using testing::TempDir;
using testing::WriteFile;

std::string S3Error(const std::string& code) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code +
         "</Code><Message>injected</Message></Error>";
}

struct Case {
  std::string name;
  Fault fault = {};    // kNone: the case sets its fault up itself
  bool prune = false;  // two earlier backups, so that the run prunes one
  std::function<void(struct Scene&)> arrange = {};  // before the earlier backups
  std::function<void(struct Scene&)> strike = {};   // right before the faulty run
  bool passes = false;      // a fault that passes: delivered in the same run, status 0
  std::string logged = "";  // a line the faulty run's log must hold
};

// One case's world: a bucket, an installation, and the backups made so far.
struct Scene {
  bool seven_zip;
  S3Peer peer;
  testing::Installation inst;
  std::map<std::string, std::string> originals;  // backup file name -> bytes
  std::string host;
  std::string extra_settings;
  std::string mount_point;
  std::string filler;
  std::function<void(testing::BackgroundProcess&)> during;  // with the program running
  testing::FaultProxy* proxy = nullptr;                     // the faulty run's proxy, while it runs
  std::string clock_shift;  // the program's clock under faketime ("+2h"), or none
  testing::PingSink pings;  // the health-check service every run reports to

  explicit Scene(bool seven) : seven_zip(seven) { inst.InstallSevenZip(); }
  ~Scene() {
    if (!mount_point.empty()) ::umount2(mount_point.c_str(), MNT_DETACH);
  }

  void Settings(const std::string& to) {
    inst.WriteSettings(std::string("7zipModo=") + (seven_zip ? "S" : "N") + "\r\nTamañoParte=1\r\n",
                       S3Peer::kAccessKeyId, S3Peer::kSecret,
                       "Host=" + to + "\r\nUseSSL=N\r\nTimeout=1500\r\n[Monitor]\r\nPingURL=" +
                           pings.url("/ping/k") + "\r\n");
  }
  std::string NewBackup(int day, size_t size) {
    std::string name = "Morvessa_" + text::ZeroPad(day, 2) + "122026_2300.BAK";
    originals[name] = testing::PseudoRandomBytes(size, static_cast<unsigned>(day));
    testing::WriteBackupFile(inst.backup_folder + "/" + name, originals[name]);
    inst.WriteHostConfig(text::ZeroPad(day, 2) + "/12/2026 23:00", "");
    return name;
  }
  int Run(const std::string& to) {
    Settings(to);
    std::vector<std::string> args = {"ABCDE"};
    std::string program_file = inst.binary;
    if (!clock_shift.empty()) {
      // Only the program's wall clock moves; its time-outs keep their pace.
      args = {
          "FAKETIME_DONT_FAKE_MONOTONIC=1", "faketime", "-f", clock_shift, inst.binary, "ABCDE"};
      program_file = "env";
    }
    testing::BackgroundProcess program(program_file, args, inst.root.path());
    if (during) during(program);
    return program.WaitFor(120000);
  }

  // The pieces of backup `number`, from the bucket and, when allowed, from
  // the backup folder (a local piece wins: a remote one may be cut short).
  std::map<std::string, std::string> Pieces(int number, bool with_local) {
    std::string base = "QX7BACKUP-" + text::ZeroPad(number, 5);
    std::map<std::string, std::string> pieces;
    // The set's record travels beside its pieces but is not part of the archive.
    auto is_piece = [&](const std::string& name) {
      return text::StartsWith(name, base) &&
             (text::Contains(name, "_") || text::Contains(name, ".exe"));
    };
    for (const std::string& key : peer.Keys()) {
      if (text::StartsWith(key, "ABCDE/") && is_piece(key.substr(6))) {
        pieces[key.substr(6)] = peer.Get(key);
      }
    }
    if (with_local) {
      for (auto& e : fs::directory_iterator(inst.backup_folder)) {
        std::string name = e.path().filename();
        if (is_piece(name)) pieces[name] = ReadFile(e.path());
      }
    }
    return pieces;
  }
  // The backup files that backup `number` restores; empty when it cannot.
  std::map<std::string, std::string> Restore(int number, bool with_local) {
    std::map<std::string, std::string> pieces = Pieces(number, with_local);
    std::map<std::string, std::string> out;
    if (pieces.empty()) return out;
    TempDir work;
    std::string first;
    std::string joined;
    for (auto& [name, data] : pieces) {
      WriteFile(work / name, data);
      if (!seven_zip) joined += data;
      if (first.empty() && text::EndsWith(name, ".001")) first = work / name;
    }
    std::string target = work / "out";
    ProcessResult r;
    if (seven_zip) {
      if (first.empty()) return out;
      r = RunProcess("7z", {"x", "-y", "-o" + target, first}, work.path());
    } else {
      WriteFile(work / "all.zip", joined);
      r = RunProcess("unzip", {"-q", work / "all.zip", "-d", target}, work.path());
    }
    if (r.exit_status != 0 || !fs::exists(target)) return out;
    for (auto& e : fs::directory_iterator(target)) out[e.path().filename()] = ReadFile(e.path());
    return out;
  }
  // Backup files that no backup brings back whole, from the bucket (and the
  // backup folder's pieces, when allowed).
  std::vector<std::string> Lost(const std::vector<std::string>& names, int highest,
                                bool with_local) {
    std::map<std::string, std::string> found;
    for (int n = 1; n <= highest; ++n) {
      for (auto& [name, data] : Restore(n, with_local)) found[name] = data;
    }
    std::vector<std::string> lost;
    for (const std::string& name : names) {
      if (!found.count(name) || found[name] != originals[name]) lost.push_back(name);
    }
    return lost;
  }
  bool InLedger(const std::string& name) {
    std::string ledger = inst.program_folder + "/archivos_subidos.log";
    return fs::exists(ledger) && text::Contains(ReadFile(ledger), "/" + name);
  }
  // Pieces waiting for upload: parts, volumes, stubs. (An unsplit archive
  // whose parts all arrived may stay until a later run's clean-up.)
  bool PiecesLeft() {
    for (auto& e : fs::directory_iterator(inst.backup_folder)) {
      std::string name = e.path().filename();
      if (text::StartsWith(name, "QX7BACKUP-") &&
          (text::Contains(name, "_") || text::Contains(name, ".exe"))) {
        return true;
      }
    }
    return false;
  }
};

struct Row {
  std::string name;
  int exit_status;
  bool delivered;  // the new backup whole in the bucket after the faulty run itself
  bool survived;
  size_t lost;
};

void RunSuite(bool seven_zip, const std::vector<Case>& cases) {
  std::vector<Row> rows;
  // KESTRUNE_CASES=text runs only the cases whose names hold it (while a
  // developer works on one).
  const char* only = std::getenv("KESTRUNE_CASES");
  for (const Case& c : cases) {
    if (only != nullptr && c.name.find(only) == std::string::npos) continue;
    SCOPED_TRACE(c.name);
    Scene scene(seven_zip);
    if (c.arrange) c.arrange(scene);
    std::vector<std::string> files;
    // Earlier, complete backups.
    files.push_back(scene.NewBackup(1, 400000));
    ASSERT_EQ(scene.Run(scene.peer.host()), 0);
    int previous = 1;
    if (c.prune) {
      files.push_back(scene.NewBackup(2, 300000));
      ASSERT_EQ(scene.Run(scene.peer.host()), 0);
      previous = 2;
    }
    // The faulty run, with a new local backup to deliver.
    files.push_back(scene.NewBackup(3, seven_zip ? 2500000 : 600000));
    std::unique_ptr<testing::FaultProxy> proxy;
    std::string to = scene.host.empty() ? scene.peer.host() : scene.host;
    if (c.fault.kind != Fault::kNone) {
      proxy = std::make_unique<testing::FaultProxy>(scene.peer.port(), c.fault);
      to = proxy->host();
      scene.proxy = proxy.get();
    }
    if (c.strike) c.strike(scene);
    if (!scene.filler.empty()) {
      // Leaves room for the archive but not for its parts as well.
      struct statvfs vfs {};
      ::statvfs(scene.mount_point.c_str(), &vfs);
      uint64_t free_bytes = uint64_t{vfs.f_bavail} * vfs.f_frsize;
      uint64_t keep = seven_zip ? 300000 : 900000;
      std::string command =
          "fallocate -l " + std::to_string(free_bytes - keep) + " " + scene.filler;
      ASSERT_EQ(RunProcess("/bin/sh", {"-c", command}, scene.inst.root.path()).exit_status, 0);
    }
    scene.pings.Take();
    int status = scene.Run(to);
    // The health-check service heard the run start once it held its lock,
    // then how it ended; a run killed outright sends no end.
    std::vector<std::string> expected_pings{"GET /ping/k/start"};
    if (status < 128) expected_pings.push_back(status == 0 ? "POST /ping/k" : "POST /ping/k/fail");
    EXPECT_EQ(scene.pings.Take(), expected_pings) << "exit status " << status;
    scene.during = nullptr;
    scene.proxy = nullptr;
    scene.clock_shift.clear();
    if (proxy) {
      EXPECT_GE(proxy->hits(), 1) << "the fault never struck";
    }
    proxy.reset();
    if (!scene.filler.empty()) fs::remove(scene.filler);
    fs::remove_all(scene.inst.program_folder + "/Morvessa.exe.config.kestrune-tmp");

    // Right after the fault: nothing in the ledger is lost, counting the
    // pieces still in the backup folder; the previous backup is whole in the bucket.
    std::vector<std::string> ledgered;
    for (const std::string& f : files) {
      if (scene.InLedger(f)) ledgered.push_back(f);
    }
    size_t lost = scene.Lost(ledgered, 3, true).size();
    std::map<std::string, std::string> prev = scene.Restore(previous, false);
    bool previous_whole = prev.count(files[static_cast<size_t>(previous - 1)]) > 0;
    EXPECT_TRUE(previous_whole) << "the previous complete backup is gone";
    bool delivered = scene.InLedger(files.back()) && scene.Lost({files.back()}, 3, false).empty();
    if (!c.logged.empty()) {
      EXPECT_TRUE(
          text::Contains(ReadFile(scene.inst.program_folder + "/logcustovel.log"), c.logged))
          << c.logged;
    }
    if (c.passes) {
      EXPECT_EQ(status, 0) << "a passing fault ends the run with 0";
      EXPECT_TRUE(delivered) << "delivered in the same run";
    }

    // The run without the fault delivers everything.
    scene.inst.WriteHostConfig("03/12/2026 23:00", "");
    int recovery = scene.Run(scene.peer.host());
    EXPECT_EQ(recovery, 0);
    std::vector<std::string> lost_after = scene.Lost(files, 4, false);
    EXPECT_TRUE(lost_after.empty()) << lost_after.size() << " files not in the bucket";
    EXPECT_FALSE(scene.PiecesLeft()) << "pieces left in the backup folder";
    lost += lost_after.size();
    bool survived = lost == 0 && previous_whole && recovery == 0 && !scene.PiecesLeft();
    rows.push_back({c.name, status, delivered, survived, lost});
  }
  int survived = 0;
  size_t lost = 0;
  std::printf("\n%s mode: one fault per case\n", seven_zip ? "7-Zip" : "zip");
  std::printf("%-44s %6s %10s %9s %11s\n", "case", "exit", "same run", "survived", "files lost");
  int same_run = 0;
  for (const Row& r : rows) {
    std::printf("%-44s %6d %10s %9s %11zu\n", r.name.c_str(), r.exit_status,
                r.delivered ? "delivered" : "-", r.survived ? "yes" : "NO", r.lost);
    survived += r.survived;
    same_run += r.delivered;
    lost += r.lost;
  }
  std::printf("%-44s %6s %6d/%-3zu %5d/%-3zu %11zu\n\n", "total", "", same_run, rows.size(),
              survived, rows.size(), lost);
}

std::vector<Case> Cases(bool seven_zip) {
  std::string piece = seven_zip ? ".exe.001" : "_001.LZX";
  std::string listing = "?prefix=";
  std::vector<Case> cases = {
      {"connection refused",
       {},
       false,
       [](Scene& s) { s.host = "127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()); }},
      {"reset at the start of a part", Fault::Cut("PUT", piece, 0)},
      {"reset in the middle of a part", Fault::Cut("PUT", piece, 200000)},
      {"reset at the last byte of a part", Fault::CutShortOfEnd("PUT", piece, 1)},
      {"server stalls on a part (time-out)", Fault::Stall("PUT", piece)},
      {"500 to a part on every attempt",
       Fault::Reply("PUT", piece,
                    HttpReply("500 Internal Server Error", S3Error("InternalError")))},
      {"503 to a part",
       Fault::Reply("PUT", piece, HttpReply("503 Service Unavailable", S3Error("SlowDown")))},
      {"403 bad signature to a part",
       Fault::Reply("PUT", piece, HttpReply("403 Forbidden", S3Error("SignatureDoesNotMatch")))},
      {"403 clock skew to a part",
       Fault::Reply("PUT", piece, HttpReply("403 Forbidden", S3Error("RequestTimeTooSkewed")))},
      {"500 to the listing",
       Fault::Reply("GET", listing,
                    HttpReply("500 Internal Server Error", S3Error("InternalError")))},
      {"503 to the listing",
       Fault::Reply("GET", listing, HttpReply("503 Service Unavailable", S3Error("SlowDown")))},
      {"403 to the listing",
       Fault::Reply("GET", listing, HttpReply("403 Forbidden", S3Error("SignatureDoesNotMatch")))},
      {"truncated listing",
       Fault::Reply("GET", listing,
                    HttpReply("200 OK",
                              "<ListBucketResult "
                              "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/"
                              "\"><IsTruncated>true</IsTruncated></ListBucketResult>"))},
      {"listing that is not XML", Fault::Reply("GET", listing, HttpReply("200 OK", "<<garbage"))},
      {"500 to a deletion",
       Fault::Reply("DELETE", "", HttpReply("500 Internal Server Error", S3Error("InternalError"))),
       true},
      {"503 to a deletion",
       Fault::Reply("DELETE", "", HttpReply("503 Service Unavailable", S3Error("SlowDown"))), true},
      {"403 to a deletion",
       Fault::Reply("DELETE", "", HttpReply("403 Forbidden", S3Error("AccessDenied"))), true},
      {"host configuration read-only at write-back",
       {},
       false,
       {},
       [](Scene& s) {
         fs::create_directory(s.inst.program_folder + "/Morvessa.exe.config.kestrune-tmp");
       }},
      {"killed (SIGKILL) in the middle of an upload",
       Fault::Stall("PUT", piece),
       false,
       {},
       [](Scene& s) {
         s.during = [&s](testing::BackgroundProcess& p) {
           // Once the proxy holds part of that upload, however long packing took.
           EXPECT_TRUE(testing::WaitUntil([&] { return s.proxy->hits() >= 1; }));
           p.Signal(SIGKILL);
         };
       }},
      {"disk full while packing",
       {},
       false,
       [](Scene& s) {
         // The backup folder on a small file system of its own.
         s.mount_point = s.inst.backup_folder;
         ASSERT_EQ(::mount("tmpfs", s.mount_point.c_str(), "tmpfs", 0, "size=64m"), 0)
             << "mounting a tmpfs needs root";
         s.filler = s.mount_point + "/.filler";
       }},
      // Faults that pass: the run delivers through them, status 0.
      {"503 to a part, then success",
       Fault::Reply("PUT", piece, HttpReply("503 Service Unavailable", S3Error("SlowDown")))
           .Times(1),
       false,
       {},
       {},
       true},
      {"a reset in a part, then success",
       Fault::Cut("PUT", piece, 200000).Times(1),
       false,
       {},
       {},
       true},
      {"SlowDown with Retry-After, twice",
       Fault::Reply("PUT", piece,
                    HttpReply("503 Slow Down", S3Error("SlowDown"), "Retry-After: 1\r\n"))
           .Times(2),
       false,
       {},
       {},
       true,
       " ms: 503 Slow Down, SlowDown: injected"},
      {"503 to the listing, then success",
       Fault::Reply("GET", listing, HttpReply("503 Service Unavailable", S3Error("SlowDown")))
           .Times(1),
       false,
       {},
       {},
       true},
      {"a body bit flipped on the way (ETag differs)",
       Fault::Flip("PUT", piece, 1000).Times(1),
       false,
       {},
       {},
       true},
      {"the local clock two hours ahead",
       {},
       false,
       {},
       [](Scene& s) { s.clock_shift = "+2h"; },
       true,
       "Reloj local desfasado 2 h 00 min (adelantado)"},
  };
  return cases;
}

TEST(FaultSuite, ZipMode) {
  RunSuite(false, Cases(false));
}
TEST(FaultSuite, SevenZipMode) {
  RunSuite(true, Cases(true));
}

}  // namespace
}  // namespace kestrune
