// S3 Object Lock as the uploader uses it: the headers that lock what a PUT
// writes, and a bucket's lock configuration read and written. Pure.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::s3 {

// How the uploader locks what it writes ([S3] ObjectLock).
enum class LockMode {
  kOff,         // no lock asked for
  kBucket,      // the bucket's default retention locks every new object; no headers
  kGovernance,  // each PUT names GOVERNANCE and its retain-until date
  kCompliance,  // each PUT names COMPLIANCE and its retain-until date
};

// "", "bucket", "GOVERNANCE", "COMPLIANCE" (letter case ignored); nothing else.
std::optional<LockMode> ParseLockMode(const std::string& text);
std::string LockModeName(LockMode mode);  // as the setting writes it

// The headers of a locked PUT: x-amz-object-lock-mode and
// x-amz-object-lock-retain-until-date, `days` after `service_now` (seconds
// since 1970, the service's clock), as ISO 8601 in UTC. None for kOff and
// kBucket.
std::vector<std::pair<std::string, std::string>> LockHeaders(LockMode mode, int days,
                                                             long long service_now);

// The header that gives the bucket's owner every right on an object
// another user's key writes (AWS: the one ACL a bucket that enforces its
// ownership accepts).
inline constexpr char kOwnerFullControlHeader[] = "x-amz-acl";
inline constexpr char kOwnerFullControl[] = "bucket-owner-full-control";

// What a bucket's ?object-lock document says.
struct LockConfiguration {
  bool enabled = false;
  std::string default_mode;  // "GOVERNANCE", "COMPLIANCE", or "" without a default rule
  int default_days = 0;      // a default given in years counts 365 days a year
};
// Nothing when the document is not one.
std::optional<LockConfiguration> ParseLockConfiguration(const std::string& xml);
// The document that sets `mode` ("GOVERNANCE" or "COMPLIANCE") for `days` as the default.
std::string LockConfigurationXml(const std::string& mode, int days);

// "2026-12-20T10:00:00Z" of seconds since 1970.
std::string IsoTime(long long seconds);

}  // namespace kestrune::s3
