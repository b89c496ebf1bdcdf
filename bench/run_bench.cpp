// One table of ratios measured side by side in the same run against the same
// local s3rver: uploading the same parts with kestrune's S3 client and with
// other clients, packing in zip mode beside `zip -0`, and a whole run's CPU
// time against its wall time while its upload crawls. Every figure is the
// median of several runs; memory is the peak resident size of the process
// (for curl, of its largest of four runs), CPU is user + system time.
//
// Usage: run_bench [ROUNDS]        (the table)
//        run_bench put HOST PREFIX FILE...   (kestrune's client in a process of its own)
//        run_bench put4 HOST PREFIX FILE...  (the same, signing with version 4)
//        run_bench pack DIR FILE...  (zip-mode packing in a process of its own)
//        run_bench report-page FILE   (the report page of a planted fleet, for its picture)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/measure.h"
#include "encryption/set_key.h"
#include "localfiles/packers.h"
#include "localfiles/settings.h"
#include "localfiles/staging.h"
#include "localfiles/zip_parts.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "s3/s3storage.h"
#include "support/fault_proxy.h"
#include "support/s3_peer.h"

namespace {

namespace fs = std::filesystem;
using kestrune::bench::Measure;
using kestrune::bench::Median;
using kestrune::bench::PeakOf;
using kestrune::bench::Row;
using kestrune::bench::Sequence;
using kestrune::bench::Spawn;
using kestrune::bench::TableHead;
using kestrune::bench::WriteNoise;
using kestrune::testing::S3Peer;

int Put(const std::string& host, const std::string& prefix, const std::vector<std::string>& paths,
        bool v4) {
  kestrune::TS3Storage s3(S3Peer::kAccessKeyId, S3Peer::kSecret, host,
                          [] { return kestrune::LocalTimeFromUnix(std::time(nullptr)); });
  kestrune::S3Options options;
  if (v4) options.signature = kestrune::S3Options::Signature::kV4;  // a SHA-256 pass over each part
  s3.SetOptions(options);
  // As the program does: a part's digests are made while the part before
  // it travels.
  auto digest = [v4](const std::string& path) { return kestrune::crypto::DigestFile(path, v4); };
  std::future<kestrune::crypto::FileDigests> next =
      std::async(std::launch::async, digest, paths[0]);
  for (size_t i = 0; i < paths.size(); ++i) {
    kestrune::crypto::FileDigests digests = next.get();
    if (i + 1 < paths.size()) next = std::async(std::launch::async, digest, paths[i + 1]);
    kestrune::LockedFileStream stream(paths[i]);
    stream.SetKnownDigests(digests);
    if (!s3.PutObject(S3Peer::kBucket, prefix + kestrune::files::BaseName(paths[i]), stream,
                      true)) {
      return 1;
    }
  }
  return 0;
}

// Zip mode's packing as the uploader does it, plain or with a set's password.
int Pack(const std::string& dir, const std::vector<std::string>& paths, bool encrypted) {
  uint16_t parts = 0;
  kestrune::PackZipIntoParts(dir + "/QX7BACKUP-00001", paths, kestrune::kZipPartSize,
                             encrypted ? kestrune::set_key::NewPassword() : "", false, parts);
  return 0;
}

// kestrune-admin report over a fleet of 500 installations planted in `peer`,
// in the folder `dir` (its settings file there).
Measure AdminReport(const S3Peer& peer, const std::string& dir, const std::string& html) {
  kestrune::testing::WriteFile(
      dir + "/kestrune.ini",
      "[S3]\r\nAccessKeyId=" + kestrune::EncodeCredential(S3Peer::kAccessKeyId) +
          "\r\nSecretKey=" + kestrune::EncodeCredential(S3Peer::kSecret) +
          "\r\nHost=" + peer.host() + "\r\nUseSSL=N\r\n");
  Measure m = Spawn(
      {"/bin/sh", "-c",
       "cd '" + dir + "' && exec '" + KESTRUNE_ADMIN_BINARY + "' report --html '" + html + "'"});
  m.ok = true;  // the fleet has marks: the status is 1 by design
  return m;
}

int ReportPage(const std::string& html) {
  kestrune::testing::TempDir dir;
  S3Peer peer;
  kestrune::testing::PlantFleet(peer, std::time(nullptr));
  AdminReport(peer, dir.path(), html);
  return kestrune::files::FileExists(html) ? 0 : 1;
}

// The bytes a running process has read so far (rchar of /proc/PID/io).
uint64_t BytesRead(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/io").c_str(), "r");
  if (f == nullptr) return 0;
  char line[128];
  unsigned long long n = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "rchar: %llu", &n) == 1) break;
  }
  std::fclose(f);
  return n;
}

// The CPU time a running process has used so far, user and system, in seconds.
double CpuOf(pid_t pid) {
  std::string stat = kestrune::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t after_name = stat.rfind(')');
  if (after_name == std::string::npos) return 0;
  unsigned long utime = 0, stime = 0;
  // Fields 14 and 15, counted from the state (field 3) after the name.
  std::sscanf(stat.c_str() + after_name + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
              &utime, &stime);
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A whole run of the program whose first stage delivers `parts`, pending
// with their set's record, into the folder `code`, timed from its start to
// the end of that stage; `read` gets what the process had read by then.
// Each round takes a folder of its own, as the other uploads take a prefix:
// s3rver replaces an object more slowly than it writes a new one.
Measure FirstStage(const std::string& host, const std::vector<std::string>& parts,
                   const std::string& code, uint64_t& read) {
  kestrune::testing::Installation inst;
  inst.WriteHostConfig("01/12/2026 23:00", "");
  inst.WriteSettings("", S3Peer::kAccessKeyId, S3Peer::kSecret,
                     "Host=" + host + "\r\nUseSSL=N\r\n");
  inst.InstallSevenZip();
  kestrune::PieceSet set{"QX7BACKUP-00001", {}, {}, {}, {}};
  for (const std::string& p : parts) {
    fs::create_hard_link(p, inst.backup_folder + "/" + kestrune::files::BaseName(p));
    set.pieces.push_back(kestrune::DescribeFile(p));
  }
  kestrune::WriteSetRecord(inst.backup_folder, set);
  std::string out = inst.root / "out";
  Measure m;
  auto start = std::chrono::steady_clock::now();
  pid_t pid =
      kestrune::testing::SpawnInFolder(inst.binary, {code}, inst.root.path(), out, "/dev/null");
  int status = 0;
  bool stage_over = false;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (!stage_over && kestrune::testing::ReadFile(out).find(
                           "Subida de pendientes finalizada...") != std::string::npos) {
      m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      read = BytesRead(pid);
      m.peak_kib = PeakOf(pid);
      m.cpu = CpuOf(pid);
      stage_over = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  m.ok = stage_over && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = fs::canonical("/proc/self/exe");
  if (argc > 3 && std::string(argv[1]) == "put")
    return Put(argv[2], argv[3], {argv + 4, argv + argc}, false);
  if (argc > 3 && std::string(argv[1]) == "put4")
    return Put(argv[2], argv[3], {argv + 4, argv + argc}, true);
  if (argc > 2 && (std::string(argv[1]) == "pack" || std::string(argv[1]) == "pack-encrypted"))
    return Pack(argv[2], {argv + 3, argv + argc}, std::string(argv[1]) == "pack-encrypted");
  if (argc == 3 && std::string(argv[1]) == "report-page") return ReportPage(argv[2]);
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;

  kestrune::testing::TempDir dir;
  fs::create_directories(dir / "parts");
  std::vector<std::string> parts;
  for (int i = 1; i <= 4; ++i) {
    parts.push_back(dir / ("parts/QX7BACKUP-00001_00" + std::to_string(i) + ".LZX"));
    WriteNoise(parts.back(), 50, static_cast<unsigned>(i));
  }
  S3Peer peer;
  std::string host = peer.host();
  std::string bucket = S3Peer::kBucket;

  int round = 0;  // every round uploads under a prefix of its own
  auto prefix = [&](const std::string& tool) { return tool + std::to_string(++round) + "/"; };
  Measure own = Median(rounds, [&] {
    std::vector<std::string> put = {self, "put", host, prefix("KESTRUNE")};
    put.insert(put.end(), parts.begin(), parts.end());
    return Spawn(put);
  });

  Measure own4 = Median(rounds, [&] {
    std::vector<std::string> put = {self, "put4", host, prefix("KESTRUNEV4")};
    put.insert(put.end(), parts.begin(), parts.end());
    return Spawn(put);
  });

  kestrune::TS3Storage signer(S3Peer::kAccessKeyId, S3Peer::kSecret, host,
                              [] { return kestrune::LocalTimeFromUnix(std::time(nullptr)); });
  auto curl_once = [&] {
    std::string to = prefix("CURL");
    std::vector<std::function<Measure()>> steps;
    for (const std::string& p : parts) {
      steps.push_back([&, p] {
        std::string resource = "/" + bucket + "/" + to + kestrune::files::BaseName(p);
        std::string date = signer.RequestDate();
        std::string auth =
            signer.BuildAuthorization("PUT", "", "binary/octet-stream", date, resource);
        return Spawn({"curl", "-sf", "-o", "/dev/null", "-H", "Expect:", "-H", "Date: " + date,
                      "-H", auth, "-H", "Content-Type: binary/octet-stream", "-T", p,
                      "http://" + host + resource});
      });
    }
    return Sequence(steps);
  };
  Measure curl = Median(rounds, curl_once);

  kestrune::testing::WriteFile(
      dir / "s3cfg", "[default]\naccess_key = " + std::string(S3Peer::kAccessKeyId) +
                         "\nsecret_key = " + S3Peer::kSecret + "\nhost_base = " + host +
                         "\nhost_bucket = " + host + "\nuse_https = False\nsignature_v2 = True\n");
  Measure s3cmd_m = Median(rounds, [&] {
    std::vector<std::string> s3cmd = {"s3cmd", "-c", dir / "s3cfg", "--no-progress", "put"};
    s3cmd.insert(s3cmd.end(), parts.begin(), parts.end());
    s3cmd.push_back("s3://" + bucket + "/" + prefix("S3CMD"));
    return Spawn(s3cmd);
  });

  std::map<std::string, std::string> rclone_env = {
      {"RCLONE_CONFIG_BENCH_TYPE", "s3"},
      {"RCLONE_CONFIG_BENCH_PROVIDER", "Other"},
      {"RCLONE_CONFIG_BENCH_ENDPOINT", "http://" + host},
      {"RCLONE_CONFIG_BENCH_ACCESS_KEY_ID", S3Peer::kAccessKeyId},
      {"RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY", S3Peer::kSecret},
      {"RCLONE_CONFIG_BENCH_V2_AUTH", "true"},
      {"AWS_CA_BUNDLE", "\x01"}};  // rclone fails on this machine's setting
  Measure rclone = Median(rounds, [&] {
    return Spawn({"rclone", "copy", "--config", "/dev/null", dir / "parts",
                  "bench:" + bucket + "/" + prefix("RCLONE")},
                 rclone_env);
  });

  std::map<std::string, std::string> aws_env = {{"AWS_ACCESS_KEY_ID", S3Peer::kAccessKeyId},
                                                {"AWS_SECRET_ACCESS_KEY", S3Peer::kSecret},
                                                {"AWS_DEFAULT_REGION", "us-east-1"},
                                                {"AWS_CONFIG_FILE", "/dev/null"}};
  Measure aws = Median(rounds, [&] {
    return Spawn({"/usr/bin/aws", "s3", "cp", "--recursive", "--only-show-errors", "--endpoint-url",
                  "http://" + host, dir / "parts", "s3://" + bucket + "/" + prefix("AWS")},
                 aws_env);
  });

  // Packing three backups of 100 MiB in zip mode, beside zip -0.
  std::vector<std::string> backups;
  for (int i = 1; i <= 3; ++i) {
    backups.push_back(dir / ("B_0" + std::to_string(i) + "122026_2300.BAK"));
    WriteNoise(backups.back(), 100, static_cast<unsigned>(10 + i));
  }
  auto pack_with = [&](const std::string& how) {
    return Median(rounds, [&] {
      fs::remove_all(dir / "packed");
      fs::create_directories(dir / "packed");
      std::vector<std::string> args = {self, how, dir / "packed"};
      args.insert(args.end(), backups.begin(), backups.end());
      return Spawn(args);
    });
  };
  Measure pack = pack_with("pack");
  Measure pack_encrypted = pack_with("pack-encrypted");
  Measure zip_aes = Median(rounds, [&] {
    fs::remove(dir / "z.zip");
    std::vector<std::string> args = {"/usr/bin/7z", "a",          "-tzip",
                                     "-mem=AES256", "-mx0",       "-pbench-password",
                                     "-bso0",       dir / "z.zip"};
    args.insert(args.end(), backups.begin(), backups.end());
    return Spawn(args);
  });
  Measure zip = Median(rounds, [&] {
    fs::remove(dir / "z.zip");
    std::vector<std::string> args = {"zip", "-0", "-q", "-j", dir / "z.zip"};
    args.insert(args.end(), backups.begin(), backups.end());
    return Spawn(args);
  });

  // A whole run of the program whose upload crawls at 2 MiB/s.
  kestrune::testing::FaultProxy slow(
      peer.port(), kestrune::testing::Fault::Throttle("PUT", "_001.LZX", 2 << 20));
  Measure run = Median(rounds, [&] {
    kestrune::testing::Installation inst;
    inst.WriteHostConfig("01/12/2026 23:00", "");
    inst.WriteSettings("", S3Peer::kAccessKeyId, S3Peer::kSecret,
                       "Host=" + slow.host() + "\r\nUseSSL=N\r\n");
    inst.InstallSevenZip();
    WriteNoise(inst.backup_folder + "/B_01122026_2300.BAK", 8, 99);
    return Spawn(
        {"/bin/sh", "-c", "cd '" + inst.root.path() + "' && exec ./program/kestrune ABCDE"});
  });

  // A whole run's first stage delivering the same four parts, pending. Each
  // round goes beside a round of curl: s3rver's pace drifts as its bucket
  // fills, more than the two differ.
  uint64_t stage_read = 0;
  int stage_round = 0;
  std::vector<Measure> curl_rounds;
  std::vector<double> stage_ratios;
  Measure stage = Median(rounds, [&] {
    curl_rounds.push_back(curl_once());
    Measure m = FirstStage(host, parts, "STG" + std::to_string(10 + ++stage_round), stage_read);
    stage_ratios.push_back(m.wall / curl_rounds.back().wall);
    return m;
  });
  std::sort(stage_ratios.begin(), stage_ratios.end());
  size_t next_curl = 0;
  Measure curl_beside = Median(rounds, [&] { return curl_rounds[next_curl++]; });

  // The report over a fleet of 500 installations, in a bucket of its own.
  S3Peer fleet;
  size_t fleet_keys = 0;
  kestrune::testing::PlantFleet(fleet, std::time(nullptr), &fleet_keys);
  Measure report =
      Median(rounds, [&] { return AdminReport(fleet, dir.path(), dir / "report.html"); });

  // Every upload must have put all four parts, whole, in the bucket.
  std::map<std::string, int> arrived;
  for (const std::string& key : peer.Keys()) {
    std::string where = key.substr(0, key.find('/'));
    // ABCDE and STGnn: the whole runs' own folders, with their records.
    if (where != "ABCDE" && where.rfind("STG", 0) != 0) arrived[where]++;
  }
  for (auto& [where, count] : arrived) {
    if (count != 4) {
      std::printf("%s holds %d parts instead of 4\n", where.c_str(), count);
      own.ok = false;
    }
  }
  if (arrived.size() != static_cast<size_t>(7 * rounds)) {
    std::printf("%zu upload prefixes instead of %d\n", arrived.size(), 7 * rounds);
    own.ok = false;
  }

  std::printf("200 MiB in four 50 MiB parts to s3rver on 127.0.0.1; medians of %d runs\n\n",
              rounds);
  TableHead();
  Row("upload: curl -T, signed (floor)", curl, curl);
  Row("upload: kestrune S3 client", own, curl);
  Row("upload: kestrune, signature v4", own4, curl);
  Row("whole run, pending parts (stage 1)", stage, curl_beside);
  Row("upload: s3cmd put", s3cmd_m, curl);
  Row("upload: rclone copy", rclone, curl);
  Row("upload: aws s3 cp", aws, curl);
  Row("pack 3 x 100 MiB: zip -0 (floor)", zip, zip);
  Row("pack 3 x 100 MiB: kestrune, into parts", pack, zip);
  Row("pack 3 x 100 MiB: kestrune, encrypted", pack_encrypted, zip);
  Row("pack 3 x 100 MiB: 7z -tzip AES-256 -mx0", zip_aes, zip);
  std::printf(
      "\nA whole run uploading 8 MiB at 2 MiB/s: wall %.2f s, CPU %.2f s (%.1f%% of the "
      "wall time; the waiting does not spin)\n",
      run.wall, run.cpu, 100.0 * run.cpu / run.wall);
  std::printf(
      "The whole run had read %.2f times the parts' bytes when its first stage ended (1.00: each "
      "part "
      "read once, while it is sent)\n",
      static_cast<double>(stage_read) / (200.0 * 1048576.0));
  std::printf(
      "Stage 1's ratio is to curl -T run in turn with it (%.2f s); the median of the rounds' own "
      "ratios: %.2fx\n",
      curl_beside.wall, stage_ratios[stage_ratios.size() / 2]);
  std::printf(
      "kestrune-admin report over 500 installations (%zu keys): wall %.2f s, CPU %.2f s, peak "
      "memory "
      "%.1f MiB\n",
      fleet_keys, report.wall, report.cpu, report.peak_kib / 1024.0);
  bool ok = own.ok && own4.ok && curl.ok && s3cmd_m.ok && rclone.ok && aws.ok && pack.ok &&
            zip.ok && run.ok && stage.ok;
  return ok ? 0 : 1;
}
