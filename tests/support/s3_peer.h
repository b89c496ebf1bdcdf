// The real S3 server of the tests (s3rver, from tests/s3peer), started on
// 127.0.0.1 on a free port with a fresh data folder and known credentials,
// and stopped with the object. Objects are read back with s3cmd, a client
// that has nothing in common with the program's own.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kestrune::testing {

class S3Peer : public BucketReader {
 public:
  static constexpr char kAccessKeyId[] = "KESTRUNETESTKEY00001";
  static constexpr char kSecret[] = "kestrune-test-secret-0000000000000000000";

  // Plain http; with a key and certificate, https only. With `clock_shift`
  // ("-2h"), the server runs under faketime with its clock that far off.
  S3Peer(const std::string& tls_key = "", const std::string& tls_cert = "",
         const std::string& ca_for_s3cmd = "", const std::string& clock_shift = "");
  ~S3Peer() override;
  S3Peer(const S3Peer&) = delete;
  S3Peer& operator=(const S3Peer&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // Through s3cmd: the object's bytes (throws when it is missing), and an
  // upload.
  std::string Get(const std::string& key) const;
  void Put(const std::string& key, const std::string& data) const;
  // Straight into the server's store, faster than any upload: an object of
  // `size` bytes (a sparse file), last modified at `modified` (seconds since
  // 1970). For buckets that tests prepare by the thousand of keys.
  void Plant(const std::string& key, uint64_t size, long long modified) const;
  // The file that holds an object's bytes in the server's store.
  std::string StoredFile(const std::string& key) const;

 private:
  ProcessResult S3cmd(const std::vector<std::string>& args) const override;

  TempDir dir_;
  bool tls_ = false;
  std::string clock_shift_;  // s3cmd then keeps the server's time too
  pid_t pid_ = -1;
  int port_ = 0;
};

// A fleet of `installations` (up to 10,000) planted in `peer`, as shops
// leave them: most with three backups of recent days in one to three
// parts, every tenth whose last backup is eight days old ("stale"), some
// whose newest backup lacks its first part ("incomplete"), every fiftieth
// with only its folder marker ("no backup"). About seven keys an
// installation. Returns "S0001 stale" and the like for every installation
// a report must mark.
std::set<std::string> PlantFleet(const S3Peer& peer, long long now, size_t* keys = nullptr,
                                 int installations = 500);

}  // namespace kestrune::testing
