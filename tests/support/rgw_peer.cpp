#include "support/rgw_peer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace kestrune::testing {

namespace {

constexpr char kHosts[] = "/etc/hosts";

// Adds or retires one line of /etc/hosts. Programs of other tests resolve
// names while this runs, so the file is never rewritten (a reader between the
// truncation and the write sees no hosts at all, which failed a run with
// "Host not found"): a line is appended whole, and retired by turning its
// first character into '#' with one byte written in place. A file that may be
// a bind mount cannot be replaced by a rename either. The lock keeps two
// tests from interleaving.
void EditHosts(const std::string& line, bool add) {
  int lock = ::open("/tmp/kestrune-etc-hosts.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  std::string hosts = ReadFile(kHosts);
  int fd = ::open(kHosts, O_WRONLY | O_CLOEXEC | (add ? O_APPEND : 0));
  if (fd >= 0) {
    if (add) {
      std::string text = (hosts.empty() || hosts.back() == '\n' ? "" : "\n") + line + "\n";
      (void)!::write(fd, text.data(), text.size());
    } else {
      for (size_t at = hosts.find(line); at != std::string::npos; at = hosts.find(line, at + 1)) {
        bool whole = (at == 0 || hosts[at - 1] == '\n') &&
                     (at + line.size() == hosts.size() || hosts[at + line.size()] == '\n');
        if (whole) (void)!::pwrite(fd, "#", 1, static_cast<off_t>(at));
      }
    }
    ::close(fd);
  }
  if (lock >= 0) ::close(lock);
}

}  // namespace

RgwPeer::RgwPeer(bool make_bucket) {
  int mon_port = ClosedLoopbackPort();
  port_ = ClosedLoopbackPort();
  dns_name_ = "rgw" + std::to_string(port_) + ".kestrune.test";
  ProcessResult r =
      RunProcess(std::string(KESTRUNE_SOURCE_DIR) + "/scripts/rgw",
                 {"start", dir_ / "cluster", std::to_string(mon_port), std::to_string(port_)},
                 dir_.path(), {{"DNS_NAME", dns_name_}});
  if (r.exit_status != 0 || r.out.find("endpoint=") == std::string::npos) {
    RunProcess(std::string(KESTRUNE_SOURCE_DIR) + "/scripts/rgw", {"stop", dir_ / "cluster"},
               dir_.path());
    throw std::runtime_error("the RADOS Gateway did not start: " + r.out + r.err);
  }
  EditHosts("127.0.0.1 " + dns_name_ + " " + kBucket + "." + dns_name_, true);
  WriteFile(dir_ / "s3cfg", "[default]\naccess_key = " + std::string(kAccessKeyId) +
                                "\nsecret_key = " + kSecret + "\nhost_base = " + host() +
                                "\nhost_bucket = " + host() +
                                "\nuse_https = False\nsignature_v2 = False\n");
  if (!make_bucket) return;
  ProcessResult mb = S3cmd({"mb", "s3://" + std::string(kBucket)});
  if (mb.exit_status != 0) throw std::runtime_error("s3cmd mb: " + mb.err);
}

void RgwPeer::AddUser(const std::string& uid, const std::string& access_key_id,
                      const std::string& secret) const {
  ProcessResult r = RunProcess(std::string(KESTRUNE_SOURCE_DIR) + "/scripts/rgw",
                               {"user", dir_ / "cluster", uid, access_key_id, secret}, dir_.path());
  if (r.exit_status != 0) throw std::runtime_error("radosgw-admin user create: " + r.err);
}

RgwPeer::~RgwPeer() {
  EditHosts("127.0.0.1 " + dns_name_ + " " + kBucket + "." + dns_name_, false);
  RunProcess(std::string(KESTRUNE_SOURCE_DIR) + "/scripts/rgw", {"stop", dir_ / "cluster"},
             dir_.path());
}

ProcessResult RgwPeer::S3cmd(const std::vector<std::string>& args) const {
  std::vector<std::string> all = {"-c", dir_ / "s3cfg"};
  all.insert(all.end(), args.begin(), args.end());
  return RunProcess("s3cmd", all, dir_.path());
}

}  // namespace kestrune::testing
