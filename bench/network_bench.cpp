// What a shop's line asks of the client, measured: uploads paced by the
// bandwidth schedule (rate achieved, the most sent in any one second, CPU
// while waiting), uploads over https, and a whole run that prunes 500 keys
// over https beside the same over http (one TLS set-up a run).
//
// Usage: network_bench                          (the tables)
//        network_bench limited HOST RATE FILE   (one paced upload, a process of its own)
//        network_bench puts HOST CA PREFIX FILE...  (uploads over https, a process of its own)
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "s3/s3storage.h"
#include "support/certificates.h"
#include "support/s3_peer.h"
#include "transport/bandwidth.h"
#include "transport/tls_openssl.h"

namespace {

namespace fs = std::filesystem;
using kestrune::testing::S3Peer;
using Clock = std::chrono::steady_clock;

// Each client signs with the s3rver test credentials and takes its clock from the current local
// time at every call.
kestrune::TS3Storage Client(const std::string& host) {
  return kestrune::TS3Storage(S3Peer::kAccessKeyId, S3Peer::kSecret, host,
                              [] { return kestrune::LocalTimeFromUnix(std::time(nullptr)); });
}

// The child-process mode for one paced upload. It exits with 2 when the rate text does not parse,
// 1 when the upload fails and 0 on success, and that status becomes the parent's ok.
int Limited(const std::string& host, const std::string& rate, const std::string& file) {
  kestrune::TS3Storage s3 = Client(host);
  std::string error;
  auto schedule = kestrune::ParseBandwidthSchedule(rate, error);
  if (!schedule) return 2;
  s3.SetBandwidthLimiter(std::make_shared<kestrune::BandwidthLimiter>(*schedule, [] { return 0; }));
  kestrune::LockedFileStream stream(file);
  return s3.PutObject(S3Peer::kBucket, "LIMITED/part", stream, true) ? 0 : 1;
}

// One client uploads every file over https with the given CA. Each key is the prefix plus the
// file's base name, and the loop stops with 1 at the first failed upload.
int Puts(const std::string& host, const std::string& ca, const std::string& prefix,
         const std::vector<std::string>& files) {
  // The TLS libraries are loaded before SSL is switched on for the client.
  kestrune::LoadTlsLibraries();
  kestrune::TS3Storage s3 = Client(host);
  s3.SetUseSSL(true);
  s3.SetCAFile(ca);
  for (const std::string& f : files) {
    kestrune::LockedFileStream stream(f);
    if (!s3.PutObject(S3Peer::kBucket, prefix + kestrune::files::BaseName(f), stream, true)) return 1;
  }
  return 0;
}

// Unlike bench::Measure, this one starts not ok and carries no memory figure.
struct Measure {
  double wall = 0, cpu = 0;
  bool ok = false;
};

// A blocking wait4, so nothing is sampled while the child runs. Wall time covers spawning and
// waiting together.
Measure Spawn(const std::vector<std::string>& args) {
  auto start = Clock::now();
  pid_t pid = kestrune::testing::SpawnInFolder(args[0], {args.begin() + 1, args.end()}, ".", "/dev/null",
                                               "/dev/null");
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Measure m;
  m.wall = std::chrono::duration<double>(Clock::now() - start).count();
  m.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

// A loopback server that takes one upload and notes when each byte came.
class Sink {
 public:
  Sink() {
    fd_ = kestrune::testing::ListenOnLoopback(port_);
    // The server thread starts at once, so the listening socket is being served before the child
    // that uploads is spawned.
    thread_ = std::thread([this] { Serve(); });
  }
  ~Sink() {
    // Blocks until Serve has handled its one connection.
    thread_.join();
    ::close(fd_);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Bytes a second over the body, and the most that came in any one second.
  void Figures(double& rate, double& largest_second) {
    // Joining first makes arrivals_ complete and no longer written to. The empty thread put in its
    // place gives the destructor something joinable; joining the finished thread a second time
    // would throw.
    thread_.join();
    thread_ = std::thread([] {});
    size_t total = 0;
    largest_second = 0;
    // A sliding window over the last second: `first` is the oldest arrival less than 1 s before
    // arrival i. For arrivals of 64 KiB at 0.0, 0.5 and 1.2 s, the third drops the first, leaving
    // a window of 128 KiB.
    size_t window = 0, first = 0;
    for (size_t i = 0; i < arrivals_.size(); ++i) {
      total += arrivals_[i].second;
      window += arrivals_[i].second;
      while (arrivals_[i].first - arrivals_[first].first >= 1.0) window -= arrivals_[first++].second;
      largest_second = std::max(largest_second, static_cast<double>(window));
    }
    // Time is counted from the first arrival, so that arrival's bytes, which include the request
    // head, are left out of the rate.
    double span = arrivals_.back().first - arrivals_.front().first;
    rate = static_cast<double>(total - arrivals_.front().second) / span;
  }

 private:
  void Serve() {
    // Accepts only one connection; arrival times are measured from the accept.
    int client = ::accept(fd_, nullptr, nullptr);
    auto start = Clock::now();
    char buf[65536];
    std::string head;
    size_t body = 0, length = 0;
    bool in_body = false;
    for (;;) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      // Every recv is recorded, head bytes included, as a pair of seconds and byte count.
      arrivals_.push_back({std::chrono::duration<double>(Clock::now() - start).count(), static_cast<size_t>(n)});
      if (!in_body) {
        head.append(buf, static_cast<size_t>(n));
        size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        length = std::stoul(head.substr(head.find("Content-Length: ") + 16));
        // Body bytes that came in the same reads as the head: a 300-byte head buffer whose blank
        // line starts at 196 already holds 300-196-4=100 body bytes.
        body = head.size() - end - 4;
        in_body = true;
      } else {
        body += static_cast<size_t>(n);
      }
      // Once Content-Length bytes have come, the server answers 200 with an empty body so the
      // client sees the upload succeed.
      if (body >= length) break;
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(client);
  }

  int fd_ = -1, port_ = 0;
  std::vector<std::pair<double, size_t>> arrivals_;
  std::thread thread_;
};

// Unlike bench::WriteNoise, this takes a size in bytes and builds the whole content in memory.
void WriteNoise(const std::string& path, size_t bytes, unsigned seed) {
  kestrune::testing::WriteFile(path, kestrune::testing::PseudoRandomBytes(bytes, seed));
}

// A whole run of the program that prunes `keys` old keys, over http or https.
Measure PruningRun(S3Peer& peer, const std::string& ca, bool https, int keys) {
  // Seeds `keys` one-byte objects under ABCDE/old- through a client set up the same way as the
  // run, with http or https. Each upload's result is ignored.
  kestrune::LoadTlsLibraries();
  kestrune::TS3Storage s3 = Client(peer.host());
  s3.SetUseSSL(https);
  s3.SetCAFile(ca);
  for (int i = 0; i < keys; ++i) {
    kestrune::MemoryStream data("x");
    s3.PutObject(S3Peer::kBucket, "ABCDE/old-" + std::to_string(i), data, true);
  }
  kestrune::testing::Installation inst;
  inst.WriteHostConfig("01/12/2026 23:00", "");
  inst.WriteSettings("", S3Peer::kAccessKeyId, S3Peer::kSecret,
                     "Host=" + peer.host() + "\r\nUseSSL=" + (https ? "S\r\nCAFile=" + ca : "N") + "\r\n");
  inst.InstallSevenZip();
  WriteNoise(inst.backup_folder + "/B_01122026_2300.BAK", 1 << 20, 7);
  Measure m = Spawn({"/bin/sh", "-c", "cd '" + inst.root.path() + "' && exec ./program/kestrune ABCDE"});
  // Every old key pruned; the new backup's part and its record stay.
  size_t left = 0;
  // rfind at position 0 is a prefix test: only seeded keys count, so the new backup's keys are not
  // held against the run.
  for (const std::string& key : peer.Keys()) left += key.rfind("ABCDE/old-", 0) == 0;
  if (!m.ok || left > 0) std::printf("the run over %s ended %s with %zu old keys left\n", https ? "https" : "http",
                                      m.ok ? "well" : "badly", left);
  // The run only counts as ok when it exits cleanly and leaves no seeded key behind.
  m.ok = m.ok && left == 0;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  // The benchmark's own path lets it spawn itself in the limited and puts modes, so each upload's
  // CPU time is read from a process of its own.
  std::string self = fs::canonical("/proc/self/exe");
  if (argc == 5 && std::string(argv[1]) == "limited") return Limited(argv[2], argv[3], argv[4]);
  // Puts mode needs at least one file, hence more than five arguments.
  if (argc > 5 && std::string(argv[1]) == "puts") return Puts(argv[2], argv[3], argv[4], {argv + 5, argv + argc});

  kestrune::testing::TempDir dir;
  bool ok = true;
  std::printf("Uploads paced by BandwidthLimit (20 MiB to a loopback sink that notes each arrival)\n\n");
  std::printf("| %-10s | %9s | %13s | %8s | %17s | %9s |\n", "limit", "wall", "rate achieved", "of limit",
              "largest 1 s", "CPU/wall");
  std::printf("|------------|-----------|---------------|----------|-------------------|-----------|\n");
  WriteNoise(dir / "part", 20u << 20, 3);
  // Each limit is also held in bytes a second (1M is 1048576, 256k is 262144), so the rate and the
  // busiest second can be shown as fractions of it.
  for (auto [text, limit] : {std::pair<const char*, double>{"1M", 1048576}, {"256k", 262144}}) {
    Sink sink;
    Measure m = Spawn({self, "limited", sink.host(), text, dir / "part"});
    double rate = 0, largest = 0;
    // Called after Spawn returns; by then the child's upload has ended and the sink's thread can
    // be joined.
    sink.Figures(rate, largest);
    std::printf("| %-10s | %7.2f s | %7.0f KiB/s | %7.1f%% | %7.0f KiB (%.2fx) | %8.2f%% |\n", text, m.wall, rate / 1024,
                100 * rate / limit, largest / 1024, largest / limit, 100 * m.cpu / m.wall);
    ok = ok && m.ok;
  }

  kestrune::testing::TestCertificates certs;
  S3Peer plain;
  S3Peer secure(certs.key(), certs.good(), certs.ca());
  std::vector<std::string> parts;
  for (int i = 1; i <= 4; ++i) {
    // The four parts are named as pieces 001 to 004 of one backup, each 50 MiB of noise from its
    // own seed.
    parts.push_back(dir / ("QX7BACKUP-00001_00" + std::to_string(i) + ".LZX"));
    WriteNoise(parts.back(), 50u << 20, static_cast<unsigned>(i));
  }
  std::vector<std::string> puts = {self, "puts", secure.host(), certs.ca(), "HTTPS/"};
  puts.insert(puts.end(), parts.begin(), parts.end());
  Measure https = Spawn(puts);
  ok = ok && https.ok;
  std::printf("\n200 MiB in four 50 MiB parts to s3rver over https: wall %.2f s, CPU %.2f s%s\n", https.wall,
              https.cpu, https.ok ? "" : " FAILED");

  // Each run uses its own peer, so one run's leftovers or new keys never touch the other; the
  // ratio is https over http.
  Measure http_run = PruningRun(plain, "", false, 500);
  Measure https_run = PruningRun(secure, certs.ca(), true, 500);
  ok = ok && http_run.ok && https_run.ok;
  std::printf("A whole run that prunes 500 keys: over http %.2f s, over https %.2f s (%.2fx)%s\n\n", http_run.wall,
              https_run.wall, https_run.wall / http_run.wall, http_run.ok && https_run.ok ? "" : " FAILED");
  return ok ? 0 : 1;
}
