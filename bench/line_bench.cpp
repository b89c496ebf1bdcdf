// A shop's slow line that drops: one 50 MiB backup (one piece) sent at
// BandwidthLimit=128k (1 Mbit/s) through a proxy that resets the connection
// in flight every 120 s, as a router that restarts. One whole run of the
// program with ChunkMiB=5 and one with ChunkMiB=0, each with retries enough
// to go on until the run's ceiling (MaxRunMinutes=15): the time to deliver
// against the line's own time for the piece (bytes / rate).
//
// Usage: line_bench [CUT_SECONDS [CHUNK_MIB...]]   (default: 120 s; 5 and 0)
//        line_bench ~CUT_SECONDS ...   (cuts at intervals drawn from half to
//                                       one and a half times that)
//        (about 25 minutes: the line is slow on purpose)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "support/fault_proxy.h"
#include "support/s3_peer.h"
#include "support/test_support.h"

namespace {

using kestrune::testing::S3Peer;

constexpr size_t kBackupMiB = 50;
constexpr double kRate = 128 * 1024;
}  // namespace

int main(int argc, char** argv) {
  const bool around = argc > 1 && argv[1][0] == '~';
  const int kCutMs = argc > 1 ? std::atoi(argv[1] + (around ? 1 : 0)) * 1000 : 120000;
  if (kCutMs <= 0) {
    std::fprintf(stderr, "usage: line_bench [[~]CUT_SECONDS [CHUNK_MIB...]]\n");
    return 2;
  }
  std::vector<int> chunk_sizes;
  for (int i = 2; i < argc; ++i) chunk_sizes.push_back(std::atoi(argv[i]));
  if (chunk_sizes.empty()) chunk_sizes = {5, 0};
  S3Peer peer;
  std::printf("One %zu MiB backup at BandwidthLimit=128k, the connection reset every %s%d s\n\n",
              kBackupMiB, around ? "~" : "", kCutMs / 1000);
  std::printf("%-12s %12s %14s %8s %s\n", "ChunkMiB", "wall (s)", "x line time", "cuts",
              "delivered");
  const double line_time = static_cast<double>(kBackupMiB << 20) / kRate;
  for (int chunk_mib : chunk_sizes) {
    kestrune::testing::FaultProxy line(peer.port(),
                                       around ? kestrune::testing::Fault::CutAroundMs(kCutMs)
                                              : kestrune::testing::Fault::CutEveryMs(kCutMs));
    kestrune::testing::Installation inst;
    inst.WriteHostConfig("01/12/2026 23:00", "");
    inst.WriteSettings("", S3Peer::kAccessKeyId, S3Peer::kSecret,
                       "Host=" + line.host() +
                           "\r\nUseSSL=N\r\nBandwidthLimit=128k\r\nRetries=100\r\n"
                           "MaxRunMinutes=15\r\nChunkMiB=" +
                           std::to_string(chunk_mib) + "\r\n");
    inst.InstallSevenZip();
    // Just under one zip part: one piece.
    kestrune::bench::WriteNoise(inst.backup_folder + "/B_01122026_2300.BAK", kBackupMiB - 1, 7);
    kestrune::bench::Measure m = kestrune::bench::Spawn(
        {"/bin/sh", "-c", "cd '" + inst.root.path() + "' && exec ./program/kestrune ABCDE"});
    std::printf("%-12d %12.0f %14.2f %8d %s\n", chunk_mib, m.wall, m.wall / line_time, line.hits(),
                m.ok ? "yes" : "no (the run's ceiling)");
    std::fflush(stdout);
  }
  std::printf("\nThe line's own time for %zu MiB: %.0f s\n", kBackupMiB, line_time);
  return 0;
}
