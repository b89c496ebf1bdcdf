// TS3Storage: the program's S3 client. One object serves the whole process;
// it is created at start-up and used by one thread at a time.
#pragma once

#include <functional>
#include <string>

#include "platform/clock.h"

namespace kestrune {

class TS3Storage {
 public:
  using Clock = std::function<LocalTime()>;

  // Keeps the access key id; the secret goes to the module's one secret-key
  // slot, which the most recently constructed client sets. `host` is the
  // S3 service host, optionally with ":port".
  TS3Storage(std::string access_key_id, const std::string& secret_key, std::string host,
             Clock clock);
  ~TS3Storage();
  TS3Storage(const TS3Storage&) = delete;
  TS3Storage& operator=(const TS3Storage&) = delete;

  // "https://" when true, else "http://". Callers set it before every operation.
  void SetUseSSL(bool use_ssl);
  const std::string& Scheme() const { return scheme_; }
  const std::string& Host() const { return host_; }
  const std::string& AccessKeyId() const { return access_key_id_; }

  // The request date for a request prepared now.
  std::string RequestDate() const;
  // The complete "Authorization: AWS id:signature" header line.
  std::string BuildAuthorization(const std::string& verb, const std::string& content_md5,
                                 const std::string& content_type, const std::string& date,
                                 const std::string& resource) const;
  // Scheme + host + target (an already encoded path, with any query).
  std::string Url(const std::string& target) const;

 private:
  std::string access_key_id_;
  std::string scheme_ = "http://";
  std::string host_;
  Clock clock_;
};

}  // namespace kestrune
