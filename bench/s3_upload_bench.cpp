// Uploads one file of SIZE_MIB MiB (default 200) to a local s3rver three
// ways: kestrune's S3 client (streaming from the file), `s3cmd put` and a
// signed `curl -T`. Prints time and peak memory of each.
// Usage: s3_upload_bench [SIZE_MIB]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "s3/s3storage.h"
#include "support/s3_peer.h"

extern char** environ;

namespace {

// The outcome of one upload: whether it succeeded, its wall time in seconds, and the peak resident
// size in KiB.
struct Run {
  bool ok = false;
  double seconds = 0;
  long peak_kib = 0;
};

// Runs args[0], looked up on PATH, with this process's environment and waits for it. The time
// covers everything from the spawn to the reaping. If the spawn fails, the Run comes back with ok
// false and zeros.
Run Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The strings are copied so that data() yields the writable char* that the argv array needs.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  Run run;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return run;
  int status = 0;
  rusage usage{};
  // wait4 reports the child's own resource use, so peak_kib is the tool's peak and not this
  // bench's.
  wait4(pid, &status, 0, &usage);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.peak_kib = usage.ru_maxrss;
  return run;
}

// Throughput is mib divided by the seconds: 200 MiB in 2.5 s prints 80 MiB/s.
void Print(const char* name, const Run& r, long mib) {
  std::printf("%-26s %-6s %6.2f s %7.0f MiB/s  peak RSS %7ld KiB\n", name, r.ok ? "ok" : "FAILED",
              r.seconds, mib / r.seconds, r.peak_kib);
}

}  // namespace

int main(int argc, char** argv) {
  long mib = argc > 1 ? std::atol(argv[1]) : 200;
  kestrune::testing::TempDir dir;
  std::string path = dir / "QX7BACKUP-00001_001.LZX";
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::vector<char> block(1 << 20);
    // Every MiB of the file repeats the same block, so the file holds exactly mib MiB.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
    for (long i = 0; i < mib; ++i) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  kestrune::testing::S3Peer peer;
  using kestrune::testing::S3Peer;
  kestrune::TS3Storage s3(S3Peer::kAccessKeyId, S3Peer::kSecret, peer.host(), [] {
    return kestrune::LocalTimeFromUnix(std::time(nullptr));
  });

  // The kestrune upload runs inside this process, so its peak can only be read as this process's
  // ru_maxrss. The reading taken here, before the upload, is the baseline for the growth line.
  rusage idle{};
  getrusage(RUSAGE_SELF, &idle);
  Run own;
  {
    auto start = std::chrono::steady_clock::now();
    kestrune::LockedFileStream stream(path);
    // The stream lives in this block, so the file is closed before the next measurement.
    own.ok = s3.PutObject(S3Peer::kBucket, "BENCH/kestrune", stream, true);
    own.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  own.peak_kib = after.ru_maxrss;

  // s3cmd gets its own config file: version 2 signatures, plain HTTP and the peer as both the base
  // and the bucket host.
  kestrune::testing::WriteFile(dir / "s3cfg",
                               "[default]\naccess_key = " + std::string(S3Peer::kAccessKeyId) +
                                   "\nsecret_key = " + S3Peer::kSecret + "\nhost_base = " +
                                   peer.host() + "\nhost_bucket = " + peer.host() +
                                   "\nuse_https = False\nsignature_v2 = True\n");
  Run s3cmd = Spawn({"s3cmd", "-c", dir / "s3cfg", "--no-progress", "-q", "put", path,
                     "s3://custovel-varomel/BENCH/s3cmd"});

  // curl's request is signed with the client's own BuildAuthorization. The Date header sent must
  // be this same date, and the resource must be the same path the URL names.
  std::string date = s3.RequestDate();
  std::string auth = s3.BuildAuthorization("PUT", "", "binary/octet-stream", date,
                                           "/custovel-varomel/BENCH/curl");
  // The empty "Expect:" header stops curl from waiting for a 100-continue reply before it sends
  // the body.
  Run curl = Spawn({"curl", "-s", "-f", "-o", "/dev/null", "-H", "Expect:", "-H", "Date: " + date,
                    "-H", auth, "-H", "Content-Type: binary/octet-stream", "-T", path,
                    "http://" + peer.host() + "/custovel-varomel/BENCH/curl"});

  std::printf("%ld MiB to s3rver on 127.0.0.1, one part\n", mib);
  Print("kestrune (TS3Storage)", own, mib);
  std::printf("%-26s idle RSS %ld KiB, growth %ld KiB\n", "", idle.ru_maxrss,
              own.peak_kib - idle.ru_maxrss);
  Print("s3cmd put", s3cmd, mib);
  Print("curl -T (signed)", curl, mib);
  // The exit status follows only the kestrune upload; the other tools' results are only printed.
  return own.ok ? 0 : 1;
}
