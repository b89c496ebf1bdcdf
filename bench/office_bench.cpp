// The office's commands for a protected bucket: verify of about 200 MiB
// of pieces beside what a person would do by hand (s3cmd get + md5sum),
// against a local s3rver; and prune --all over the versions of 1,000
// installations in a versioned bucket of Ceph's RADOS Gateway.
//
// Usage: office_bench [ROUNDS]
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "bench/measure.h"
#include "catalogue/versions.h"
#include "localfiles/settings.h"
#include "platform/text.h"
#include "s3/s3storage.h"
#include "s3/streams.h"
#include "support/rgw_peer.h"
#include "support/s3_peer.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using kestrune::bench::Measure;
using kestrune::bench::Median;
using kestrune::bench::Row;
using kestrune::bench::Spawn;
using kestrune::bench::TableHead;
using kestrune::testing::RgwPeer;
using kestrune::testing::S3Peer;

// Builds an INI for kestrune-admin with the credentials passed through EncodeCredential. `more` is
// appended within the [S3] section unless it opens a section of its own, as the prune config does.
std::string Settings(const std::string& id, const std::string& secret, const std::string& host,
                     const std::string& more = "") {
  return "[S3]\r\nAccessKeyId=" + kestrune::EncodeCredential(id) +
         "\r\nSecretKey=" + kestrune::EncodeCredential(secret) + "\r\nHost=" + host +
         "\r\nUseSSL=N\r\n" + more;
}

// 1,000 installations of three backups each (a part and a record), in a
// versioned bucket; the versions kestrune-admin prune lists.
size_t PlantVersions(const RgwPeer& rgw, int installations) {
  kestrune::TS3Storage s3(RgwPeer::kAccessKeyId, RgwPeer::kSecret, rgw.host(),
                          [] { return kestrune::LocalTimeFromUnix(std::time(nullptr)); });
  s3.SetUseSSL(false);
  std::string on =
      "<VersioningConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Status>Enabled</Status></VersioningConfiguration>";
  // Switches versioning on for the bucket with a PUT on the `versioning` subresource. A refusal
  // returns 0 planted, which makes main fail its count of 6000.
  if (!s3.Request("PUT", RgwPeer::kBucket, "", {{"versioning", ""}}, {}, on, nullptr)) return 0;
  size_t planted = 0;
  for (int i = 0; i < installations; ++i) {
    std::string folder = "S" + kestrune::text::ZeroPad(i, 4) + "/";
    for (int n = 1; n <= 3; ++n) {
      std::string base = "QX7BACKUP-" + kestrune::text::ZeroPad(n, 5);
      kestrune::MemoryStream part("part " + base), record("record " + base);
      // Any failed upload also returns 0, so a partial plant is never reported as one.
      if (!s3.PutObject(RgwPeer::kBucket, folder + base + "_001.LZX", part, true) ||
          !s3.PutObject(RgwPeer::kBucket, folder + base + ".set", record, false))
        return 0;
      // Two objects per backup: 1000 installations × 3 backups × 2 = 6000 versions.
      planted += 2;
    }
  }
  return planted;
}

}  // namespace

int main(int argc, char** argv) {
  // Three rounds unless a count is given.
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  kestrune::testing::TempDir work;

  // verify: a zip backup of 3 x 67 MiB in five parts, made by the uploader.
  S3Peer peer;
  kestrune::testing::Installation inst;
  // 3 files of 67 MiB; a failed upload ends the benchmark with status 1 before anything is timed.
  if (!kestrune::bench::UploadNoiseBackup(inst, peer.host(), 67)) return 1;
  // kestrune-admin reads this file from the work folder, which is why the verify command changes
  // into it first.
  kestrune::testing::WriteFile(work / "kestrune.ini",
                               Settings(S3Peer::kAccessKeyId, S3Peer::kSecret, peer.host()));
  kestrune::testing::WriteFile(
      work / "s3cfg", "[default]\naccess_key = " + std::string(S3Peer::kAccessKeyId) +
                          "\nsecret_key = " + S3Peer::kSecret + "\nhost_base = " + peer.host() +
                          "\nhost_bucket = " + peer.host() +
                          "\nuse_https = False\nsignature_v2 = True\n");
  std::string admin = KESTRUNE_ADMIN_BINARY;
  int round = 0;
  Measure verify = Median(rounds, [&] {
    return Spawn(
        {"/bin/sh", "-c", "cd '" + work.path() + "' && exec '" + admin + "' verify ABCDE 1"});
  });
  Measure by_hand = Median(rounds, [&] {
    // Each round downloads into a fresh folder and deletes the .LZX files after md5sum, so rounds
    // never reuse earlier downloads.
    std::string to = work / ("byhand" + std::to_string(++round));
    fs::create_directories(to);
    return Spawn(
        {"/bin/sh", "-c",
         "cd '" + to + "' && s3cmd -c '" + work / "s3cfg" +
             "' --no-progress get --recursive 's3://custovel-varomel/ABCDE/QX7BACKUP-00001_' . "
             ">/dev/null && md5sum QX7BACKUP-00001_*.LZX >/dev/null && rm -f *.LZX"});
  });

  // prune --all over 1,000 installations' versions (one round: it deletes).
  RgwPeer rgw;
  size_t versions = PlantVersions(rgw, 1000);
  kestrune::testing::WriteFile(
      work / "office.ini", Settings(RgwPeer::kAccessKeyId, RgwPeer::kSecret, rgw.host(),
                                    "Signature=4\r\nKeepDays=1\r\n[Test]\r\nAdminClockDays=2\r\n"));
  // Run once, because a second prune would find nothing left to delete.
  Measure prune = Spawn({admin, "--config", work / "office.ini", "prune", "--all"});
  kestrune::TS3Storage office(RgwPeer::kAccessKeyId, RgwPeer::kSecret, rgw.host(),
                              [] { return kestrune::LocalTimeFromUnix(std::time(nullptr)); });
  office.SetUseSSL(false);
  // Lists every version left after the prune; the deleted count is the planted count minus this.
  size_t left = kestrune::ListVersions(office, RgwPeer::kBucket, "").size();

  std::printf(
      "kestrune-admin verify of 201 MiB in five pieces from s3rver on 127.0.0.1; medians of %d "
      "runs\n\n",
      rounds);
  TableHead();
  // Measured against itself, so the hand-made row is the 1.00x floor for verify.
  Row("s3cmd get + md5sum", by_hand, by_hand);
  Row("kestrune-admin verify (+ zip CRCs)", verify, by_hand);
  std::printf(
      "\nkestrune-admin prune --all over 1,000 installations (%zu versions, %zu deleted) on RGW: "
      "wall %.2f s, CPU %.2f s, peak memory %.1f MiB%s\n",
      versions, versions - left, prune.wall, prune.cpu, prune.peak_kib / 1024.0,
      prune.ok && versions - left == 2000 ? "" : " FAILED");
  // Status 0 needs every run ok, exactly 6000 versions planted and exactly 2000 deleted.
  return verify.ok && by_hand.ok && prune.ok && versions == 6000 && versions - left == 2000 ? 0 : 1;
}
