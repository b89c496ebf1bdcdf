// kestrune-admin on the day it matters, beside what a person would do by
// hand: a restore of a zip backup against `s3cmd get` + `cat` + `unzip`,
// of a 7-Zip backup against `s3cmd get` + `7z x`, each with the most disk
// it used at once; and the report's memory over a large fleet. Backups
// made by the uploader itself, into a local s3rver; medians of ROUNDS.
//
// Usage: restore_bench [ROUNDS]
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "bench/measure.h"
#include "localfiles/settings.h"
#include "support/s3_peer.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using kestrune::bench::Measure;
using kestrune::bench::Median;
using kestrune::bench::Row;
using kestrune::bench::Sequence;
using kestrune::bench::Spawn;
using kestrune::bench::TableHead;
using kestrune::testing::S3Peer;

// The bytes under `folder`, files in subfolders too.
uint64_t BytesUnder(const std::string& folder) {
  uint64_t bytes = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code size_error;
    if (it->is_regular_file(size_error)) bytes += it->file_size(size_error);
  }
  return bytes;
}

struct DiskMeasure {
  Measure m;
  uint64_t peak_bytes = 0;
};

// `args` run in `cwd` while the bytes under `folder` are sampled.
DiskMeasure WithDisk(const std::vector<std::string>& args, const std::string& folder) {
  DiskMeasure d;
  d.m = Spawn(args, {}, [&] { d.peak_bytes = std::max(d.peak_bytes, BytesUnder(folder)); });
  d.peak_bytes = std::max(d.peak_bytes, BytesUnder(folder));
  return d;
}

std::string InFolder(const std::string& folder, const std::string& command) {
  return "cd '" + folder + "' && " + command;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  S3Peer peer;
  kestrune::testing::Installation inst;
  // Three backup files of 70 MiB: a zip backup of five parts, then the
  // same files in 7-Zip volumes of 50 MiB.
  if (!kestrune::bench::UploadNoiseBackup(inst, peer.host(), 70)) return 1;
  std::string s3 = "Host=" + peer.host() + "\r\nUseSSL=N\r\n";
  // The same files again, as a 7-Zip backup: the ledger forgets them.
  fs::remove(inst.program_folder + "/archivos_subidos.log");
  inst.WriteSettings("7zipModo=S\r\nTamañoParte=50\r\n", S3Peer::kAccessKeyId, S3Peer::kSecret, s3);
  inst.WriteHostConfig("02/12/2026 23:00", "");
  if (inst.Run({"ABCDE", "auto"}).exit_status != 0) return 1;

  kestrune::testing::TempDir work;
  kestrune::testing::WriteFile(
      work / "kestrune.ini",
      "[S3]\r\nAccessKeyId=" + kestrune::EncodeCredential(S3Peer::kAccessKeyId) +
          "\r\nSecretKey=" + kestrune::EncodeCredential(S3Peer::kSecret) + "\r\n" + s3);
  kestrune::testing::WriteFile(
      work / "s3cfg", "[default]\naccess_key = " + std::string(S3Peer::kAccessKeyId) +
                          "\nsecret_key = " + S3Peer::kSecret + "\nhost_base = " + peer.host() +
                          "\nhost_bucket = " + peer.host() +
                          "\nuse_https = False\nsignature_v2 = True\n");
  std::string admin = KESTRUNE_ADMIN_BINARY;
  int round = 0;
  auto fresh = [&](const std::string& what) {
    std::string folder = work / (what + std::to_string(++round));
    fs::create_directories(folder);
    return folder;
  };
  uint64_t zip_disk = 0, zip_by_hand_disk = 0, seven_disk = 0, seven_by_hand_disk = 0;
  // One restore into a fresh folder `to`, run by a shell in `to` (by hand)
  // or in the work folder (kestrune-admin, which reads its kestrune.ini there).
  auto restore = [&](const char* name, bool by_hand,
                     const std::function<std::string(const std::string& to)>& command,
                     uint64_t& disk) {
    return Median(rounds, [&] {
      std::string to = fresh(name);
      DiskMeasure d =
          WithDisk({"/bin/sh", "-c", InFolder(by_hand ? to : work.path(), command(to))}, to);
      disk = std::max(disk, d.peak_bytes);
      return d.m;
    });
  };
  auto by_admin = [&](const char* number) {
    return [&admin, number](const std::string& to) {
      return "exec '" + admin + "' restore ABCDE " + number + " --to '" + to + "'";
    };
  };
  std::string s3cmd_get = "s3cmd -c '" + work / "s3cfg" +
                          "' --no-progress get --recursive 's3://custovel-varomel/ABCDE/";
  Measure zip = restore("zip", false, by_admin("1"), zip_disk);
  Measure zip_by_hand = restore(
      "zipbyhand", true,
      [&](const std::string&) {
        return s3cmd_get +
               "QX7BACKUP-00001_' . >/dev/null && cat QX7BACKUP-00001_*.LZX > all.zip && unzip -q "
               "all.zip -d out";
      },
      zip_by_hand_disk);
  Measure seven = restore("seven", false, by_admin("2"), seven_disk);
  Measure seven_by_hand = restore(
      "sevenbyhand", true,
      [&](const std::string&) {
        return s3cmd_get +
               "QX7BACKUP-00002.' . >/dev/null && 7z x -y -oout QX7BACKUP-00002.exe.001 >/dev/null";
      },
      seven_by_hand_disk);

  // The report over 10,000 installations (about 80,000 keys).
  S3Peer fleet;
  size_t keys = 0;
  kestrune::testing::PlantFleet(fleet, std::time(nullptr), &keys, 10000);
  kestrune::testing::WriteFile(
      work / "fleet.ini",
      "[S3]\r\nAccessKeyId=" + kestrune::EncodeCredential(S3Peer::kAccessKeyId) +
          "\r\nSecretKey=" + kestrune::EncodeCredential(S3Peer::kSecret) +
          "\r\nHost=" + fleet.host() + "\r\nUseSSL=N\r\n");
  Measure report = Median(rounds, [&] {
    Measure m =
        Spawn({admin, "--config", work / "fleet.ini", "report", "--html", work / "fleet.html"});
    m.ok = true;  // the fleet has marks: the status is 1 by design
    return m;
  });

  std::printf("A backup of 3 x 70 MiB, restored from s3rver on 127.0.0.1; medians of %d runs\n\n",
              rounds);
  TableHead();
  Row("zip: s3cmd get + cat + unzip", zip_by_hand, zip_by_hand);
  Row("zip: kestrune-admin restore", zip, zip_by_hand);
  Row("7-Zip: s3cmd get + 7z x", seven_by_hand, seven_by_hand);
  Row("7-Zip: kestrune-admin restore", seven, seven_by_hand);
  std::printf(
      "\nThe most disk used at once: zip %.0f MiB (by hand %.0f MiB), 7-Zip %.0f MiB (by hand %.0f "
      "MiB) "
      "for 210 MiB of files\n",
      zip_disk / 1048576.0, zip_by_hand_disk / 1048576.0, seven_disk / 1048576.0,
      seven_by_hand_disk / 1048576.0);
  std::printf(
      "kestrune-admin report over 10,000 installations (%zu keys): wall %.2f s, CPU %.2f s, peak "
      "memory "
      "%.1f MiB\n",
      keys, report.wall, report.cpu, report.peak_kib / 1024.0);
  return zip.ok && seven.ok && zip_by_hand.ok && seven_by_hand.ok ? 0 : 1;
}
