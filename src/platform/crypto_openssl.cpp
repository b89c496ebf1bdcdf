#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/files.h"

namespace kestrune::crypto {

namespace {

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
           &length) == nullptr) {
    throw Error("HMAC failed");
  }
  return std::string(reinterpret_cast<char*>(digest), length);
}

}  // namespace

std::string HmacSha1(std::string_view key, std::string_view message) {
  return Hmac(EVP_sha1(), key, message);
}

std::string HmacSha256(std::string_view key, std::string_view message) {
  return Hmac(EVP_sha256(), key, message);
}

std::string Base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string HexLower(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = digit(hex[i]), low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

void SecureClear(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

struct Digest::State {
  EVP_MD_CTX* context = nullptr;
  ~State() { EVP_MD_CTX_free(context); }
};

Digest::Digest(Kind kind) : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  const EVP_MD* md = kind == Kind::kMd5 ? EVP_md5() : EVP_sha256();
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, md, nullptr) != 1) {
    throw Error("The digest cannot be computed");
  }
}

Digest::~Digest() = default;

void Digest::Update(std::string_view bytes) {
  if (EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) {
    throw Error("The digest cannot be computed");
  }
}

std::string Digest::Final() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, digest, &length) != 1) {
    throw Error("The digest cannot be computed");
  }
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string Md5(std::string_view bytes) {
  Digest d(Digest::Kind::kMd5);
  d.Update(bytes);
  return d.Final();
}

std::string Sha256(std::string_view bytes) {
  Digest d(Digest::Kind::kSha256);
  d.Update(bytes);
  return d.Final();
}

FileDigests DigestFile(const std::string& path, bool with_sha256) {
  files::InputFile in(path);
  Digest md5(Digest::Kind::kMd5);
  std::unique_ptr<Digest> sha =
      with_sha256 ? std::make_unique<Digest>(Digest::Kind::kSha256) : nullptr;
  std::string buffer(1 << 16, '\0');
  FileDigests out;
  for (size_t n; (n = in.Read(buffer.data(), buffer.size())) > 0;) {
    md5.Update(buffer.data(), n);
    if (sha) sha->Update(buffer.data(), n);
    out.size += n;
  }
  out.md5 = md5.Final();
  if (sha) out.sha256 = sha->Final();
  return out;
}

}  // namespace kestrune::crypto
