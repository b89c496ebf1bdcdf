// Ceph's RADOS Gateway as a test peer: a real S3 implementation that checks
// both signature versions, lists in S3's order and pages as S3 does. Each
// object starts a throwaway single-node cluster (scripts/rgw) with the
// bucket, and stops it on destruction. Objects are read back with s3cmd.
//
// Virtual-host requests reach it as BUCKET.<dns_name()>:<port>; the name
// resolves to 127.0.0.1 through an /etc/hosts line that the object adds
// and removes.
#pragma once

#include <string>
#include <vector>

#include "support/test_support.h"

namespace kestrune::testing {

class RgwPeer : public BucketReader {
 public:
  static constexpr char kAccessKeyId[] = "KESTRUNERGWKEY000001";
  static constexpr char kSecret[] = "kestrune-rgw-secret-00000000000000000000";

  // With `make_bucket` false the gateway starts without the bucket (for a
  // test that makes it its own way).
  explicit RgwPeer(bool make_bucket = true);
  ~RgwPeer() override;
  // Another S3 user of the gateway, with those keys: its ARN is
  // "arn:aws:iam:::user/UID".
  void AddUser(const std::string& uid, const std::string& access_key_id,
               const std::string& secret) const;
  RgwPeer(const RgwPeer&) = delete;
  RgwPeer& operator=(const RgwPeer&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // The name under which buckets are virtual hosts, and that host with the port.
  std::string dns_name() const { return dns_name_; }
  std::string virtual_host() const { return dns_name_ + ":" + std::to_string(port_); }

 private:
  ProcessResult S3cmd(const std::vector<std::string>& args) const override;

  TempDir dir_;
  int port_ = 0;
  std::string dns_name_;
};

}  // namespace kestrune::testing
