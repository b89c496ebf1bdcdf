/*
 * Gives the benchmarks one way to measure a command. Spawn starts it as a child process and polls
 * it every 5 ms with a non-blocking wait4; while the child exists, PeakOf reads its VmHWM from
 * /proc, and once it is reaped its CPU time is read from rusage. Sequence and Median fold several
 * Measures into one. WriteNoise and UploadNoiseBackup prepare incompressible backups, and the
 * latter uploads them by a real run. TableHead and Row print pipe-separated rows, with each wall
 * time shown as a ratio to a floor measure.
 */
#include "bench/measure.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "support/s3_peer.h"
#include "support/test_support.h"

namespace kestrune::bench {

// Scans the status file line by line until the VmHWM line parses. It returns 0 when the file
// cannot be opened, for instance once the process is gone, or when no such line is found.
long PeakOf(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    // A space in a scanf format matches any run of whitespace, so the padded column after the
    // colon still parses.
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

Measure Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const std::function<void()>& on_poll) {
  Measure m;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = kestrune::testing::SpawnInFolder(args[0], {args.begin() + 1, args.end()}, ".",
                                               "/dev/null", "/dev/null", env);
  int status = 0;
  rusage usage{};
  // Polled until the end: the peak is read while the process still exists.
  while (wait4(pid, &status, WNOHANG, &usage) == 0) {
    // VmHWM is itself a high-water mark, so keeping the largest sample amounts to keeping the last
    // one read before exit.
    m.peak_kib = std::max(m.peak_kib, PeakOf(pid));
    if (on_poll) on_poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The clock is read after reaping, so wall time includes process start-up and up to one 5 ms
  // polling sleep.
  m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // User plus system time, each as seconds plus microseconds: 1 s 500000 µs user and 0 s 250000 µs
  // system give 1.75 s.
  m.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
          usage.ru_stime.tv_usec / 1e6;
  // A child killed by a signal is not ok, whatever its status bits hold.
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

// Wall and CPU times add up because the steps run one after another. Peak memory is the largest
// single step rather than a sum. With no steps, the result is all zeros and ok.
Measure Sequence(const std::vector<std::function<Measure()>>& steps) {
  Measure total;
  for (const auto& step : steps) {
    Measure m = step();
    total.wall += m.wall;
    total.cpu += m.cpu;
    total.peak_kib = std::max(total.peak_kib, m.peak_kib);
    total.ok = total.ok && m.ok;
  }
  return total;
}

// Each figure gets its own median, so the wall, CPU and peak of the result may come from different
// runs.
Measure Median(int rounds, const std::function<Measure()>& once) {
  std::vector<Measure> runs;
  for (int i = 0; i < rounds; ++i) runs.push_back(once());
  auto pick = [&](auto field) {
    std::vector<double> v;
    for (auto& r : runs) v.push_back(field(r));
    std::sort(v.begin(), v.end());
    // With an even count this takes the upper of the two middle values: for 4 rounds, sorted index
    // 2.
    return v[v.size() / 2];
  };
  Measure m;
  m.wall = pick([](const Measure& r) { return r.wall; });
  m.cpu = pick([](const Measure& r) { return r.cpu; });
  m.peak_kib = static_cast<long>(pick([](const Measure& r) { return double(r.peak_kib); }));
  // Unlike the figures, ok is not a median: one failed round makes the whole result fail.
  m.ok = std::all_of(runs.begin(), runs.end(), [](const Measure& r) { return r.ok; });
  return m;
}

// Generates 1 MiB of noise once and writes it `mib` times, so the same seed always gives the same
// file.
void WriteNoise(const std::string& path, size_t mib, unsigned seed) {
  FILE* f = std::fopen(path.c_str(), "wb");
  std::string block = kestrune::testing::PseudoRandomBytes(1 << 20, seed);
  for (size_t i = 0; i < mib; ++i) {
    // Stamping the block index into the first byte (modulo 256 through the char cast) makes
    // consecutive MiB differ without new noise.
    block[0] = static_cast<char>(i);
    std::fwrite(block.data(), 1, block.size(), f);
  }
  std::fclose(f);
  // Finished an hour ago, as the host leaves it: a run waits for a file still being written.
  std::filesystem::last_write_time(
      path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
}

bool UploadNoiseBackup(kestrune::testing::Installation& inst, const std::string& host, size_t mib) {
  inst.InstallSevenZip();
  inst.WriteHostConfig("01/12/2026 23:00", "");
  // Three files, dated the 1st, 2nd and 3rd, each with its own seed so no two are alike.
  for (int i = 1; i <= 3; ++i) {
    WriteNoise(inst.backup_folder + "/Morvessa_0" + std::to_string(i) + "122026_2300.BAK", mib,
               static_cast<unsigned>(i));
  }
  inst.WriteSettings("7zipModo=N\r\n", kestrune::testing::S3Peer::kAccessKeyId,
                     kestrune::testing::S3Peer::kSecret, "Host=" + host + "\r\nUseSSL=N\r\n");
  kestrune::testing::ProcessResult run = inst.Run({"ABCDE"});
  if (run.exit_status != 0) {
    std::fprintf(stderr, "the uploader failed: %s%s\n", run.out.c_str(), run.err.c_str());
  }
  return run.exit_status == 0;
}

void TableHead() {
  std::printf("| %-34s | %9s | %6s | %8s | %12s |\n", "measure", "wall", "ratio", "CPU",
              "peak memory");
  // Each dash run is its column's width plus the two padding spaces: 34+2=36, 9+2=11, 6+2=8,
  // 8+2=10, 12+2=14.
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(11, '-').c_str(),
              std::string(8, '-').c_str(), std::string(10, '-').c_str(),
              std::string(14, '-').c_str());
}

void Row(const char* what, const Measure& m, const Measure& floor) {
  // The ratio is m.wall over floor.wall, so a row measured against itself shows 1.00x. Peak KiB is
  // divided by 1024 to give MiB.
  std::printf("| %-34s | %7.2f s | %5.2fx | %6.2f s | %8.1f MiB |%s\n", what, m.wall,
              m.wall / floor.wall, m.cpu, m.peak_kib / 1024.0, m.ok ? "" : " FAILED");
}

}  // namespace kestrune::bench
