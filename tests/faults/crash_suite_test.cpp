// The promise under a kill at any instant: whole runs of the real program,
// killed with SIGKILL (the program alone, or its whole process group so that
// 7-Zip dies too) at instants spread over every stage of a clean run's
// timeline, each followed by runs without a fault. Then every backup file
// that any ledger block names restores byte for byte from the bucket alone,
// the earlier complete backup is whole, nothing staged or stray is left in
// the backup folder, and no run said 0 while something it handled was not
// in the bucket. Each packing mode prints a table of its instants.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "localfiles/pieces.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "s3/s3storage.h"
#include "support/fault_proxy.h"
#include "support/s3_peer.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::ReadFile;
using testing::RunProcess;
using testing::S3Peer;
using testing::TempDir;
using testing::WriteFile;

constexpr unsigned kSeed = 20261213;
constexpr int kInstantsPerStage = 5;
constexpr size_t kPieceBytes = 4u << 20;
constexpr size_t kChunkedPieceBytes = 12u << 20;

// What the strip prints when a stage begins, and the stage's name in the table.
const std::vector<std::pair<std::string, std::string>> kStages = {
    {"", "start, pending parts"},
    {"  Accediendo a la nube...", "folder marker"},
    {"  Asignando espacio...", "listing"},
    {"  Verificando copias...", "decision"},
    {"  Comprimiendo archivos...", "packing, ledger"},
    {"  Subiendo archivos...", "upload"},
    {"  Subida finalizada...", "write-back, check"},
    {"  Eliminando copias antiguas...", "pruning, clean-up"},
    {"[Custovel - Proceso finalizado]", "closing pause"},
};

// The stage that a run's output had reached.
size_t StageOf(const std::string& output) {
  size_t stage = 0;
  for (const std::string& line : text::SplitLines(output)) {
    for (size_t s = 1; s < kStages.size(); ++s) {
      if (line == kStages[s].first) stage = std::max(stage, s);
    }
  }
  return stage;
}

struct Row {
  int at_ms;
  bool group;
  std::string stage;
  std::string exits;
  std::string result;
};

class CrashScene {
 public:
  // `encrypted`: every set sealed to an office key (EncryptTo), opened here
  // with its identity as the office would.
  explicit CrashScene(bool seven_zip, bool encrypted = false) : seven_zip_(seven_zip) {
    inst_.InstallSevenZip();
    if (encrypted) {
      identity_ = saved_ / "office.key";
      if (RunProcess("age-keygen", {"-o", identity_}, saved_.path()).exit_status != 0)
        throw std::runtime_error("age-keygen failed");
      encrypt_to_ = text::Trim(RunProcess("age-keygen", {"-y", identity_}, saved_.path()).out);
    }
    Settings();
    // The earlier complete backup, made by the program itself, once.
    originals_["Morvessa_01122026_2300.BAK"] = testing::PseudoRandomBytes(5u << 20, 1);
    testing::WriteBackupFile(inst_.backup_folder + "/Morvessa_01122026_2300.BAK",
                             originals_["Morvessa_01122026_2300.BAK"]);
    inst_.WriteHostConfig("01/12/2026 23:00", "");
    ProcessResult first = inst_.Run({"T0000"});
    if (first.exit_status != 0) throw std::runtime_error("the earlier backup failed: " + first.err);
    earlier_ = peer_.Download("T0000/", saved_ / "earlier");
    // Several new local backups, tens of MiB in all.
    for (int day = 2; day <= 4; ++day) {
      std::string name = "Morvessa_0" + std::to_string(day) + "122026_2300.BAK";
      originals_[name] = testing::PseudoRandomBytes(10u << 20, static_cast<unsigned>(day));
      testing::WriteBackupFile(inst_.backup_folder + "/" + name, originals_[name]);
    }
    inst_.WriteHostConfig("04/12/2026 23:00", "");
    testing::CopyTree(inst_.root.path(), saved_ / "installation");
  }

  // A fresh copy of the installation, and the earlier backup in folder `code`.
  void Reset(const std::string& code) {
    for (const char* sub : {"program", "backups"}) {
      fs::remove_all(inst_.root / sub);
      testing::CopyTree(saved_ / ("installation/" + std::string(sub)), inst_.root / sub);
    }
    TS3Storage s3(S3Peer::kAccessKeyId, S3Peer::kSecret, peer_.host(),
                  [] { return LocalTimeFromUnix(std::time(nullptr)); });
    s3.SetUseSSL(false);
    for (const std::string& name : earlier_) {
      if (name.empty() || name == "T0000") continue;
      MemoryStream data(ReadFile(saved_ / ("earlier/" + name)));
      if (!s3.PutObject(S3Peer::kBucket, code + "/" + name, data, true)) {
        throw std::runtime_error("cannot place " + code + "/" + name);
      }
    }
  }

  // Runs the program for `code` through a line with some latency. With a
  // `kill_stage`, kills it `kill_after_ms` after that stage began in this
  // run's own output. With `timeline`, notes when each stage begins.
  ProcessResult Run(const std::string& code, size_t kill_stage = 0, int kill_after_ms = -1,
                    bool group = false, std::vector<double>* timeline = nullptr,
                    int* killed_at_ms = nullptr) {
    TempDir capture;
    testing::BackgroundProcess run(inst_.binary, {code}, inst_.root.path(), capture / "out", true);
    auto start = std::chrono::steady_clock::now();
    auto since_start = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    ProcessResult r;
    size_t seen = 0;
    if (timeline != nullptr) timeline->assign(kStages.size() + 1, 0.0);
    while ((r.exit_status = run.WaitFor(0)) < 0) {
      size_t stage = StageOf(ReadFile(capture / "out"));
      for (; seen < stage; ++seen) {
        if (timeline != nullptr) (*timeline)[seen + 1] = since_start();
      }
      if (kill_after_ms >= 0 && stage >= kill_stage) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms));
        group ? run.SignalGroup(SIGKILL) : run.Signal(SIGKILL);
        if (killed_at_ms != nullptr) *killed_at_ms = static_cast<int>(1000 * since_start());
        r.exit_status = run.WaitFor(10000);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (timeline != nullptr) (*timeline)[kStages.size()] = since_start();
    r.out = ReadFile(capture / "out");
    return r;
  }

  // Runs the program for `code` under strace with `inject` (its options:
  // which syscalls on which path, and the fault to inject), so that it dies
  // at an exact instant; returns the exit status (137 when killed).
  int RunInjected(const std::string& code, const std::vector<std::string>& inject,
                  const std::string& trace_file = "/dev/null") {
    std::vector<std::string> args = {"-f", "-qq", "-o", trace_file};
    args.insert(args.end(), inject.begin(), inject.end());
    args.push_back(inst_.binary);
    args.push_back(code);
    testing::BackgroundProcess run("strace", args, inst_.root.path(), "/dev/null", true);
    int status = run.WaitFor(120000);
    // strace reports the program's death by a signal as its own.
    return status;
  }
  std::string Ledger() const { return inst_.program_folder + "/archivos_subidos.log"; }
  const std::string& BackupFolder() const { return inst_.backup_folder; }
  std::string Root() const { return inst_.root.path(); }

  // What is wrong after the runs for `code`; empty when nothing is.
  std::string Check(const std::string& code) {
    // The bucket alone: every backup there, unpacked.
    TempDir work;
    std::map<int64_t, std::vector<std::string>> by_number;
    for (const std::string& name : peer_.Download(code + "/", work / "pieces")) {
      if (std::optional<PieceName> p = ParsePieceName(name)) by_number[p->number].push_back(name);
    }
    std::map<int64_t, std::map<std::string, std::string>> restored;
    std::string problems;
    for (auto& [number, names] : by_number) {
      std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return PieceOrderLess(a, b); });
      std::string out = work / ("out" + std::to_string(number));
      // An encrypted set opens with the password its key file holds, and never without.
      std::string password;
      if (!identity_.empty()) {
        auto key = std::find_if(names.begin(), names.end(), [](const std::string& n) { return text::EndsWith(n, ".key"); });
        if (key == names.end()) {
          problems += "backup " + std::to_string(number) + " has no key file; ";
          continue;
        }
        password = text::Trim(RunProcess("age", {"-d", "-i", identity_, work / ("pieces/" + *key)}, work.path()).out);
        names.erase(key);
      }
      ProcessResult r;
      if (seven_zip_) {
        auto first = std::find_if(names.begin(), names.end(), [](const std::string& n) { return text::EndsWith(n, ".001"); });
        if (first == names.end()) continue;
        r = RunProcess("7z", {"x", "-y", "-p" + password, "-o" + out, work / ("pieces/" + *first)}, work.path());
      } else {
        std::string joined;
        for (const std::string& n : names) joined += ReadFile(work / ("pieces/" + n));
        WriteFile(work / "all.zip", joined);
        // unzip cannot open AES entries; 7-Zip can.
        r = password.empty() ? RunProcess("unzip", {"-q", work / "all.zip", "-d", out}, work.path())
                             : RunProcess("7z", {"x", "-y", "-p" + password, "-o" + out, work / "all.zip"}, work.path());
      }
      if (r.exit_status != 0 || !fs::exists(out)) continue;
      for (auto& e : fs::directory_iterator(out)) restored[number][e.path().filename()] = ReadFile(e.path());
    }
    if (!restored.count(1) || restored[1]["Morvessa_01122026_2300.BAK"] != originals_["Morvessa_01122026_2300.BAK"]) {
      problems += "the earlier backup is not whole; ";
    }
    std::string ledger = ReadFile(inst_.program_folder + "/archivos_subidos.log");
    for (auto& [name, data] : originals_) {
      if (!text::Contains(ledger, "/" + name)) continue;
      int found = 0;
      for (auto& [number, files] : restored) found += files.count(name) && files[name] == data;
      if (found == 0) problems += name + " is ledgered but not in the bucket; ";
      // A file packed twice took two numbers: the older copies go a day early.
      if (found > 1) problems += name + " is in " + std::to_string(found) + " backups; ";
    }
    for (auto& e : fs::directory_iterator(inst_.backup_folder)) {
      std::string name = e.path().filename();
      if (!text::EndsWith(name, ".BAK")) problems += name + " left in the backup folder; ";
    }
    return problems;
  }

  void Settings() {
    inst_.WriteSettings(std::string("7zipModo=") + (seven_zip_ ? "S" : "N") + "\r\nTamañoParte=4\r\n" +
                            (encrypt_to_.empty() ? "" : "EncryptTo=" + encrypt_to_ + "\r\n"),
                        S3Peer::kAccessKeyId, S3Peer::kSecret,
                        "Host=" + line_.host() + "\r\nUseSSL=N\r\nTimeout=5000\r\n" +
                            // Sealed sets also go in chunks: pieces of three chunks, the last short.
                            (encrypt_to_.empty() ? "" : "ChunkMiB=5\r\n") + "[Test]\r\nPieceBytes=" +
                            std::to_string(encrypt_to_.empty() ? kPieceBytes : kChunkedPieceBytes) + "\r\n");
  }

 private:
  bool seven_zip_;
  TempDir saved_;
  std::string identity_;    // the office's identity file; empty: plain sets
  std::string encrypt_to_;  // its public key
  S3Peer peer_;
  // A shop's line is not loopback: each request takes a while, and so every
  // stage that talks to the service lasts long enough to be hit.
  testing::FaultProxy line_{peer_.port(), testing::Fault::Latency(30)};
  testing::Installation inst_;
  std::vector<std::string> earlier_;
  std::map<std::string, std::string> originals_;
};

void RunCrashSuite(bool seven_zip, bool encrypted = false, int instants_per_stage = kInstantsPerStage) {
  CrashScene scene(seven_zip, encrypted);
  // A clean run gives the timeline: how long each stage lasts.
  scene.Reset("K0000");
  std::vector<double> starts;
  ProcessResult clean = scene.Run("K0000", 0, -1, false, &starts);
  ASSERT_EQ(clean.exit_status, 0) << clean.out;
  ASSERT_EQ(scene.Check("K0000"), "");

  unsigned seed = kSeed + (seven_zip ? 1 : 0) + (encrypted ? 2 : 0);
  std::mt19937 random(seed);
  std::vector<Row> rows;
  int n = 0;
  for (size_t stage = 0; stage < kStages.size(); ++stage) {
    double length_ms = std::max(1.0, 1000 * (starts[stage + 1] - starts[stage]));
    for (int k = 0; k < instants_per_stage; ++k) {
      std::string code = "K" + text::ZeroPad(++n, 4);
      int after_ms = static_cast<int>(std::uniform_real_distribution<double>(0, length_ms)(random));
      bool group = n % 2 == 0;
      scene.Reset(code);
      int at_ms = 0;
      ProcessResult killed = scene.Run(code, stage, after_ms, group, nullptr, &at_ms);
      Row row{at_ms, group, kStages[StageOf(killed.out)].second, "", ""};
      if (killed.exit_status >= 0 && killed.exit_status != 128 + SIGKILL) {
        row.exits = std::to_string(killed.exit_status) + "(ended) ";
      }
      // One run without a fault; a second when the first did not end with 0.
      std::string problems;
      for (int attempt = 0; attempt < 2; ++attempt) {
        ProcessResult after = scene.Run(code);
        row.exits += std::to_string(after.exit_status) + " ";
        problems = scene.Check(code);
        if (after.exit_status == 0) break;
      }
      row.result = problems.empty() ? "ok" : problems;
      EXPECT_EQ(problems, "") << code << " killed at " << at_ms << " ms in " << row.stage;
      rows.push_back(row);
    }
  }
  std::printf("\n%s mode%s: SIGKILL at %zu instants (seed %u); a clean run's stages began at", seven_zip ? "7-Zip" : "zip",
              encrypted ? " with EncryptTo and ChunkMiB=5" : "", rows.size(), seed);
  for (size_t stage = 1; stage <= kStages.size(); ++stage) std::printf(" %.0f", 1000 * starts[stage]);
  std::printf(" ms\n%8s  %-7s  %-22s %-12s %s\n", "instant", "killed", "stage", "next runs", "result");
  size_t ok = 0;
  for (const Row& r : rows) {
    std::printf("%6d ms  %-7s  %-22s %-12s %s\n", r.at_ms, r.group ? "group" : "process", r.stage.c_str(),
                r.exits.c_str(), r.result.c_str());
    ok += r.result == "ok";
  }
  std::printf("%-41s %zu/%zu whole\n\n", "total", ok, rows.size());
}

// A tmpfs at `folder` for as long as the object lives.
struct ScopedTmpfs {
  std::string folder;
  ScopedTmpfs(std::string at, const std::string& options) : folder(std::move(at)) {
    fs::create_directories(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      throw std::runtime_error("mounting a tmpfs needs root");
    }
  }
  ~ScopedTmpfs() { ::umount2(folder.c_str(), MNT_DETACH); }
};

// The instants around the ledger's block, each exact (strace kills the
// program at the syscall), then runs without a fault: no file lost, none
// packed twice, the earlier backup whole, 0 only once all arrived.
void RunAroundTheLedger(bool seven_zip) {
  CrashScene scene(seven_zip);
  std::string ledger = scene.Ledger();
  auto at_ledger = [&](const std::string& syscall, int when) {
    return std::vector<std::string>{"-P", ledger, "-e", "trace=" + syscall,
                                    "-e", "inject=" + syscall + ":signal=KILL:when=" + std::to_string(when)};
  };
  struct Instant {
    std::string name;
    std::function<void(const std::string& code)> kill;
  };
  std::vector<Instant> instants = {
      {"record flushed, block not written",
       [&](const std::string& code) { EXPECT_EQ(scene.RunInjected(code, at_ledger("write", 1)), 137); }},
      {"block half written",
       [&](const std::string& code) {
         // The ledger on a file system with room for 30 bytes more: the
         // block's write stops short, and the program dies as it goes on.
         ScopedTmpfs small(scene.Root() + "/ledgerfs", "size=1m");
         std::string bytes = ReadFile(ledger);
         size_t pad = (bytes.size() / 4096 + 2) * 4096 - 30 - bytes.size();
         bytes += "Fecha: 01/01/2020\r\n/padding/" + std::string(pad - 31, 'p') + "\r\n";
         WriteFile(small.folder + "/archivos_subidos.log", bytes);
         fs::remove(ledger);
         fs::create_symlink(small.folder + "/archivos_subidos.log", ledger);
         RunProcess("/bin/sh", {"-c", "cat /dev/zero > filler 2>/dev/null; true"}, small.folder);
         EXPECT_EQ(scene.RunInjected(code, at_ledger("write", 2)), 137);
         std::string cut = ReadFile(ledger);
         EXPECT_FALSE(text::EndsWith(cut, "\r\n")) << "the block is cut";
         fs::remove(ledger);
         WriteFile(ledger, cut);
       }},
      {"block written, not yet flushed",
       [&](const std::string& code) { EXPECT_EQ(scene.RunInjected(code, at_ledger("fsync", 1)), 137); }},
      {"block flushed, set not published",
       [&](const std::string& code) {
         // Which of the ledger's closes follows the block's flush, from a
         // clean run of the same scene in a folder of its own; then the
         // program dies at it.
         TempDir trace;
         std::string dry = "D" + code.substr(1);
         scene.Reset(dry);
         ASSERT_EQ(scene.RunInjected(dry, {"-P", ledger, "-e", "trace=fsync,close"}, trace / "log"), 0);
         int closes = 0, after_flush = 0;
         bool flushed = false;
         for (const std::string& line : text::SplitLines(ReadFile(trace / "log"))) {
           if (text::Contains(line, "fsync(")) flushed = true;
           if (!text::Contains(line, "close(")) continue;
           ++closes;
           if (flushed && after_flush == 0) after_flush = closes;
         }
         ASSERT_GT(after_flush, 0);
         scene.Reset(code);
         EXPECT_EQ(scene.RunInjected(code, at_ledger("close", after_flush)), 137);
       }},
      {"recovery killed writing the missing block",
       [&](const std::string& code) {
         EXPECT_EQ(scene.RunInjected(code, at_ledger("write", 1)), 137);
         EXPECT_EQ(scene.RunInjected(code, at_ledger("write", 1)), 137) << "recovery writes the block first";
       }},
  };
  std::printf("\n%s mode: killed at the ledger's instants\n", seven_zip ? "7-Zip" : "zip");
  int n = 0;
  for (const Instant& instant : instants) {
    SCOPED_TRACE(instant.name);
    std::string code = "L" + text::ZeroPad(++n, 4);
    scene.Reset(code);
    instant.kill(code);
    std::string exits;
    std::string problems;
    for (int attempt = 0; attempt < 2; ++attempt) {
      ProcessResult after = scene.Run(code);
      exits += std::to_string(after.exit_status) + " ";
      problems = scene.Check(code);
      if (after.exit_status == 0) break;
    }
    EXPECT_EQ(problems, "");
    EXPECT_EQ(exits, "0 ") << "the first run after the kill delivers";
    std::printf("  %-44s next runs %-6s %s\n", instant.name.c_str(), exits.c_str(), problems.empty() ? "ok" : problems.c_str());
  }
}

TEST(CrashSuite, AroundTheLedger) {
  RunAroundTheLedger(false);
  RunAroundTheLedger(true);
}

TEST(CrashSuite, ZipMode) { RunCrashSuite(false); }
TEST(CrashSuite, SevenZipMode) { RunCrashSuite(true); }
// Encrypted sets: no set without its key file; fewer instants, to keep CI's time.
TEST(CrashSuite, EncryptedZipMode) { RunCrashSuite(false, true, 3); }

}  // namespace
}  // namespace kestrune
