#include "s3/s3storage.h"

#include "platform/crypto.h"
#include "s3/signing.h"

namespace kestrune {

namespace {

// The process-wide secret-key slot. It is written once at start-up, before
// any transfer thread exists, and wiped when the module shuts down.
struct SecretKeySlot {
  std::string value;
  ~SecretKeySlot() { crypto::SecureClear(value); }
};
SecretKeySlot g_secret_key;

}  // namespace

TS3Storage::TS3Storage(std::string access_key_id, const std::string& secret_key,
                       std::string host, Clock clock)
    : access_key_id_(std::move(access_key_id)), host_(std::move(host)), clock_(std::move(clock)) {
  crypto::SecureClear(g_secret_key.value);
  g_secret_key.value = secret_key;
}

TS3Storage::~TS3Storage() = default;

void TS3Storage::SetUseSSL(bool use_ssl) { scheme_ = use_ssl ? "https://" : "http://"; }

std::string TS3Storage::RequestDate() const { return s3::RequestDate(clock_()); }

std::string TS3Storage::BuildAuthorization(const std::string& verb,
                                           const std::string& content_md5,
                                           const std::string& content_type,
                                           const std::string& date,
                                           const std::string& resource) const {
  std::string to_sign = s3::StringToSign(verb, content_md5, content_type, date, resource);
  return s3::AuthorizationLine(access_key_id_, s3::Signature(g_secret_key.value, to_sign));
}

std::string TS3Storage::Url(const std::string& target) const { return scheme_ + host_ + target; }

}  // namespace kestrune
