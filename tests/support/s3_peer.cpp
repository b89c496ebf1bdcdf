/*
 * Starts a local S3 server under node as a child process, optionally with TLS and with a wall
 * clock shifted through faketime, and learns its port from the server's output file. Get, Put and
 * S3cmd drive the server through s3cmd with a generated config. StoredFile and Plant write objects
 * straight into the server's data folder, and PlantFleet uses Plant to lay out many backup
 * folders.
 */
#include "support/s3_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kestrune::testing {

S3Peer::S3Peer(const std::string& tls_key, const std::string& tls_cert,
               const std::string& ca_for_s3cmd, const std::string& clock_shift)
    : tls_(!tls_cert.empty()), clock_shift_(clock_shift) {
  std::filesystem::create_directories(dir_ / "data");
  std::string script = std::string(KESTRUNE_SOURCE_DIR) + "/tests/s3peer/start.js";
  std::vector<std::string> args = {"node", script, dir_ / "data", kAccessKeyId, kSecret, kBucket};
  // With TLS, "0" and the key and certificate paths follow the bucket name.
  if (tls_) args.insert(args.end(), {"0", tls_key, tls_cert});
  if (!clock_shift.empty()) {
    // Only the wall clock moves; the server's own time-outs keep their pace.
    args.insert(args.begin(),
                {"env", "FAKETIME_DONT_FAKE_MONOTONIC=1", "faketime", "-f", clock_shift});
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string out = dir_ / "out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Standard input reads /dev/null. Output and errors go to files in the temporary folder, and the
  // ready line is looked for in the output file.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start node");
  const std::string ready = "S3rver listening on 127.0.0.1:";
  // Polls every 50 ms for at most 300 rounds, about 15 seconds; the newline after the ready text
  // shows that the port number was written in full.
  for (int i = 0; i < 300 && port_ == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string text = ReadFile(out);
    size_t at = text.find(ready);
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      port_ = std::stoi(text.substr(at + ready.size()));
    }
  }
  if (port_ == 0) {
    std::string err = ReadFile(dir_ / "err");
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("s3rver did not start (run scripts/setup-s3peer): " + err);
  }
  WriteFile(dir_ / "s3cfg", "[default]\naccess_key = " + std::string(kAccessKeyId) +
                                "\nsecret_key = " + kSecret + "\nhost_base = " + host() +
                                "\nhost_bucket = " + host() + "\nsignature_v2 = True\n" +
                                (tls_ ? "use_https = True\ncheck_ssl_certificate = True\n"
                                        "check_ssl_hostname = True\nca_certs_file = " +
                                            ca_for_s3cmd + "\n"
                                      : "use_https = False\n"));
}

S3Peer::~S3Peer() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

ProcessResult S3Peer::S3cmd(const std::vector<std::string>& args) const {
  std::vector<std::string> all = {"-c", dir_ / "s3cfg"};
  all.insert(all.end(), args.begin(), args.end());
  if (clock_shift_.empty()) return RunProcess("s3cmd", all, dir_.path());
  // s3cmd runs under the same faketime shift as the server, so both see the same wall clock.
  all.insert(all.begin(),
             {"FAKETIME_DONT_FAKE_MONOTONIC=1", "faketime", "-f", clock_shift_, "s3cmd"});
  return RunProcess("env", all, dir_.path());
}

std::string S3Peer::Get(const std::string& key) const {
  TempDir target;
  ProcessResult r =
      S3cmd({"get", "--force", "s3://" + std::string(kBucket) + "/" + key, target / "object"});
  if (r.exit_status != 0) throw std::runtime_error("s3cmd get " + key + ": " + r.err);
  return ReadFile(target / "object");
}

std::string S3Peer::StoredFile(const std::string& key) const {
  size_t slash = key.rfind('/');
  // For "a/b/c" the folder is "a/b/" and the name is "c", giving
  // data/<bucket>/a/b/c._S3rver_object; a key without a slash has an empty folder.
  std::string folder = slash == std::string::npos ? "" : key.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
  return dir_ / ("data/" + std::string(kBucket) + "/" + folder + name + "._S3rver_object");
}

void S3Peer::Plant(const std::string& key, uint64_t size, long long modified) const {
  std::string file = StoredFile(key);
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  WriteFile(file, "");
  // The object gets `size` bytes of zeros without any data being written.
  std::filesystem::resize_file(file, size);
  // The server would read the whole object for its MD5; one is given instead.
  WriteFile(file + ".md5", "d41d8cd98f00b204e9800998ecf8427e");
  // Access and modification times are both set to `modified` seconds.
  timeval times[2] = {{static_cast<time_t>(modified), 0}, {static_cast<time_t>(modified), 0}};
  ::utimes(file.c_str(), times);
}

void S3Peer::Put(const std::string& key, const std::string& data) const {
  TempDir source;
  WriteFile(source / "object", data);
  ProcessResult r = S3cmd({"put", source / "object", "s3://" + std::string(kBucket) + "/" + key});
  if (r.exit_status != 0) throw std::runtime_error("s3cmd put " + key + ": " + r.err);
}

std::set<std::string> PlantFleet(const S3Peer& peer, long long now, size_t* keys,
                                 int installations) {
  constexpr uint64_t kPart = 52428800;
  std::set<std::string> marks;
  size_t planted = 0;
  // pad(7, 4) gives "0007"; a number wider than the width is left as it is.
  auto pad = [](int n, size_t width) {
    std::string s = std::to_string(n);
    return std::string(width > s.size() ? width - s.size() : 0, '0') + s;
  };
  for (int i = 0; i < installations; ++i) {
    std::string folder = "S" + pad(i, 4);
    peer.Plant(folder + "/", 1, now - 86400);
    ++planted;
    int kind = i % 10;  // 0: stale; 1: the newest incomplete; 2, every 50th: no backup
    // i % 50 == 2 (2, 52, 102, ...) leaves such a folder with only its marker object.
    if (kind == 2 && i % 50 == 2) {
      marks.insert(folder + " no backup");
      continue;
    }
    for (int n = 1; n <= 3; ++n) {
      // Kind 0 is pushed back eight days, so its three days are now minus 10, 9 and 8 days; every
      // other kind has now minus 2, 1 and 0 days.
      long long when = now - (kind == 0 ? 8 : 0) * 86400 - (3 - n) * 86400;
      // A shop's backups are of much the same size from day to day.
      int parts = 1 + i % 3;
      for (int p = 1; p <= parts; ++p) {
        // Kind 1 loses part 1 of its newest day, but only when it has more than one part.
        if (kind == 1 && n == 3 && p == 1 && parts > 1) continue;
        // Each day's last part is 1000000 + 1000·i bytes and every part before it is kPart bytes:
        // i = 5 has three parts, the third of 1005000 bytes.
        peer.Plant(folder + "/QX7BACKUP-" + pad(n, 5) + "_" + pad(p, 3) + ".LZX",
                   p == parts ? 1000000u + static_cast<uint64_t>(i) * 1000u : kPart, when);
        ++planted;
      }
    }
    if (kind == 0) marks.insert(folder + " stale");
    // (i + 3) % 3 equals i % 3, so the mark comes only when the newest day actually lost a part: i
    // = 1 is marked, while i = 21, with one part, is not.
    if (kind == 1 && (i + 3) % 3 != 0) marks.insert(folder + " incomplete");
  }
  // The count covers every planted object: folder 0 adds its marker plus three one-part days, 4
  // keys.
  if (keys != nullptr) *keys = planted;
  return marks;
}

}  // namespace kestrune::testing
