// How the benchmarks measure: a command run as a process of its own, its
// wall time, CPU time and peak memory; medians over rounds; a table row.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kestrune::testing {
class Installation;
}

namespace kestrune::bench {

struct Measure {
  double wall = 0, cpu = 0;
  long peak_kib = 0;
  bool ok = true;
};

// The peak resident size of a running process's own memory (VmHWM), in
// KiB. The rusage of a child would also count this process's peak, which
// a spawned child inherits.
long PeakOf(pid_t pid);

// Runs args[0] with the rest, in the current folder, output discarded; a
// command that ends with status 0 is ok. `on_poll` runs every few
// milliseconds while it runs (to sample something else meanwhile).
Measure Spawn(const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env = {},
              const std::function<void()>& on_poll = nullptr);

// Several processes one after the other, as one measure.
Measure Sequence(const std::vector<std::function<Measure()>>& steps);

// The median of each figure over `rounds` runs.
Measure Median(int rounds, const std::function<Measure()>& once);

// `mib` MiB that do not compress, the same for the same seed.
void WriteNoise(const std::string& path, size_t mib, unsigned seed);

// Three backup files of `mib` MiB of noise in the installation's backup
// folder, uploaded by one zip-mode run of the uploader to the s3rver at
// `host`; false, with the run's words on standard error, when it fails.
bool UploadNoiseBackup(kestrune::testing::Installation& inst, const std::string& host, size_t mib);

// The head of the table that Row fills: its titles and the separator line.
void TableHead();

// "| what | wall | ratio to floor | CPU | peak memory |".
void Row(const char* what, const Measure& m, const Measure& floor);

}  // namespace kestrune::bench
