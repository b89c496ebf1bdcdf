// The whole run of the real program in a temporary installation, against
// s3rver: local backups in, objects read back with s3cmd and unpacked with
// unzip and 7z. Shared by the tests of the Linux and the Windows program.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "localfiles/pieces.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "support/fault_proxy.h"
#include "support/s3_peer.h"
#include "support/test_support.h"

namespace kestrune {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::ReadFile;
using testing::RunProcess;
using testing::S3Peer;
using testing::TempDir;
using testing::WriteFile;

inline std::string Today() {
  return FormatShortDate(LocalTimeFromUnix(std::time(nullptr)));
}

class BackupRunFixture {
 public:
  // Call first: an empty bucket, a host configuration, settings, 7-Zip.
  void Prepare() {
    peer_ = std::make_unique<S3Peer>();  // every run starts from an empty bucket
    HostConfig("11/12/2026 23:00", "");
    Settings(peer_->host(), false);
    inst.InstallSevenZip();
  }

  void HostConfig(const std::string& last_local, const std::string& last_upload) {
    inst.WriteHostConfig(last_local, last_upload);
  }
  void Settings(const std::string& host, bool seven_zip, int part_mb = 1,
                const std::string& tls_lines = "UseSSL=N\r\n") {
    inst.WriteSettings(std::string("7zipModo=") + (seven_zip ? "S" : "N") +
                           "\r\nTamañoParte=" + std::to_string(part_mb) + "\r\n" + extra_setup,
                       access_key_id, secret,
                       "Host=" + host + "\r\n" + tls_lines + extra_settings +
                           // One attempt a request unless a test asks for retries (the
                           // first value of a key wins): a fault fails the run at once.
                           "Retries=0\r\n" + extra_sections);
  }
  // A local backup of the host, named for day DDMMYYYY.
  std::string Backup(const std::string& day, size_t size) {
    std::string name = "Morvessa_" + day + "_2300.BAK";
    originals[name] = testing::PseudoRandomBytes(size, static_cast<unsigned>(std::stoul(day)));
    testing::WriteBackupFile(inst.backup_folder + "/" + name, originals[name]);
    return name;
  }
  ProcessResult RunKestrune(const std::vector<std::string>& args = {"ABCDE"}) {
    ProcessResult r = inst.Run(args);
    output = r.out + r.err;
    return r;
  }
  // The run log's messages, without their timestamps (which are checked here).
  std::vector<std::string> LogMessages() {
    std::vector<std::string> out;
    std::regex line(R"((\d\d)/(\d\d)/(\d{4}) (\d\d):(\d\d):(\d\d) (.*))");
    std::string log = ReadFile(inst.program_folder + "/logcustovel.log");
    if (ansi_logs) log = text::Windows1252ToUtf8(log);
    EXPECT_TRUE(text::EndsWith(log, "\r\n"));
    for (const std::string& l : text::SplitLines(log)) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(l, m, line)) << l;
      out.push_back(m[7]);
    }
    return out;
  }
  std::vector<std::string> Local() {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(inst.backup_folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The backup's objects fetched with s3cmd and unpacked; the files found inside.
  std::map<std::string, std::string> Restore(const std::string& base, bool seven_zip,
                                             const std::string& folder = "ABCDE") {
    TempDir work;
    std::vector<std::string> names;
    for (const std::string& name : Bucket().Download(folder + "/", work / "pieces")) {
      if (text::StartsWith(name, base)) names.push_back(name);
    }
    // The pieces in their order (part 1000 after 999) make the archive.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return PieceOrderLess(a, b); });
    std::map<std::string, std::string> restored;
    std::string unpacked = work / "out";
    if (seven_zip) {
      auto first = std::find_if(names.begin(), names.end(),
                                [](const std::string& n) { return text::EndsWith(n, ".001"); });
      EXPECT_NE(first, names.end()) << "no first volume of " << base;
      if (first == names.end()) return restored;
      ProcessResult r =
          RunProcess("7z", {"x", "-y", "-o" + unpacked, work / ("pieces/" + *first)}, work.path());
      EXPECT_EQ(r.exit_status, 0) << r.out;
    } else {
      std::string joined;
      for (const std::string& n : names) joined += ReadFile(work / ("pieces/" + n));
      WriteFile(work / "archive.zip", joined);
      ProcessResult t = RunProcess("unzip", {"-t", work / "archive.zip"}, work.path());
      EXPECT_EQ(t.exit_status, 0) << t.out;
      ProcessResult r =
          RunProcess("unzip", {"-q", work / "archive.zip", "-d", unpacked}, work.path());
      EXPECT_EQ(r.exit_status, 0) << r.out;
    }
    if (!fs::exists(unpacked)) return restored;
    for (auto& e : fs::directory_iterator(unpacked)) {
      restored[e.path().filename()] = ReadFile(e.path());
    }
    return restored;
  }
  void ExpectRestored(const std::string& base, bool seven_zip,
                      const std::vector<std::string>& names, const std::string& folder = "ABCDE") {
    std::map<std::string, std::string> restored = Restore(base, seven_zip, folder);
    EXPECT_EQ(restored.size(), names.size());
    for (const std::string& n : names) {
      EXPECT_TRUE(restored.count(n) && restored[n] == originals[n]) << n << " did not come back";
    }
  }

  // A first run through `proxy`, whose fault fails the part: the part stays
  // in the backup folder with its set's record; then a run with the service
  // as it is delivers it first, and the backup restores.
  void ExpectTheFailedPartKeptAndDelivered(const testing::FaultProxy& proxy, size_t size = 500000) {
    Settings(proxy.host(), false);
    std::string a = Backup("09122026", size);
    EXPECT_EQ(RunKestrune().exit_status, 1) << output;
    EXPECT_EQ(proxy.hits(), 1);
    EXPECT_EQ(Local(),
              (std::vector<std::string>{a, "QX7BACKUP-00001.set", "QX7BACKUP-00001_001.LZX"}));

    Settings(peer_->host(), false);
    HostConfig("09/12/2026 23:00", Today());
    ASSERT_EQ(RunKestrune().exit_status, 0) << output;
    std::vector<std::string> log = LogMessages();
    EXPECT_NE(std::find(log.begin(), log.end(), "Subida de pendientes finalizada..."), log.end());
    EXPECT_EQ(Local(), std::vector<std::string>{a});
    ExpectRestored("QX7BACKUP-00001", false, {a});
  }

  // The bucket as an independent client reads it: the RGW's when a test
  // sets `reader`, else s3rver's.
  const testing::BucketReader& Bucket() const { return reader != nullptr ? *reader : *peer_; }

  std::unique_ptr<S3Peer> peer_;
  const testing::BucketReader* reader = nullptr;
  std::string access_key_id = S3Peer::kAccessKeyId;
  std::string secret = S3Peer::kSecret;
  testing::Installation inst;
  std::map<std::string, std::string> originals;
  std::string output;
  bool ansi_logs = false;      // the run log is in Windows-1252 (the Windows build)
  std::string extra_settings;  // lines after the [S3] ones ("Timeout=1500\r\n", "[Test]\r\n...")
  std::string extra_setup;     // lines after the [Setup] ones ("EncryptTo=age1…\r\n")
  std::string extra_sections;  // whole sections after [S3] ("[Monitor]\r\nPingURL=…\r\n")
};

}  // namespace kestrune
