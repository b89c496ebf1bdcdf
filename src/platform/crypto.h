// Crypto primitives (OpenSSL): the HMACs of request signing, the digests of
// pieces and bodies, Base64 and hexadecimal text, and what the encryption of
// backups is built from (random bytes, X25519, HKDF, ChaCha20-Poly1305).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::crypto {

// The 20-byte HMAC-SHA1 digest of `message` under `key`.
std::string HmacSha1(std::string_view key, std::string_view message);
// The 32-byte HMAC-SHA256 digest of `message` under `key`.
std::string HmacSha256(std::string_view key, std::string_view message);
// RFC 4648 Base64, standard alphabet, padded with "=".
std::string Base64Encode(std::string_view bytes);
// Lower-case hexadecimal, two digits a byte.
std::string HexLower(std::string_view bytes);
// The bytes of hexadecimal text (either case); nothing for empty or malformed text.
std::optional<std::string> HexDecode(std::string_view hex);
// Overwrites a secret before its memory is released.
void SecureClear(std::string& secret);
// Wipes a secret held in a string when the scope that holds it ends,
// however it ends (best effort: copies a library made are its own).
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& secret) : secret_(secret) {}
  ~WipeOnExit() { SecureClear(secret_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& secret_;
};
// Whether two byte strings are equal, in a time that does not depend on
// where they differ (for MACs and other secrets' checks).
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// `length` bytes from the system's cryptographically secure generator. Throws
// when it cannot deliver them.
std::string RandomBytes(size_t length);

// X25519 (RFC 7748), keys of 32 bytes: the public key of a secret scalar, and
// the shared secret of a secret and a peer's public key. Both throw when the
// library refuses (a key of the wrong length), and X25519 throws for a peer
// key of small order, whose shared secret is all zeros whatever the secret:
// anything sealed with it would open for anyone.
std::string X25519PublicKey(std::string_view secret);
std::string X25519(std::string_view secret, std::string_view peer_public);

// HKDF-SHA-256 (RFC 5869), `length` bytes of output.
std::string HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                       size_t length);

// ChaCha20-Poly1305 (RFC 8439), no associated data: a 32-byte key and a
// 12-byte nonce. Seal returns the ciphertext with its 16-byte tag appended;
// Open returns the plaintext, or nothing when the tag does not match.
std::string ChaChaPolySeal(std::string_view key, std::string_view nonce,
                           std::string_view plaintext);
std::optional<std::string> ChaChaPolyOpen(std::string_view key, std::string_view nonce,
                                          std::string_view sealed);

// PBKDF2 with HMAC-SHA1 (RFC 8018), `length` bytes: the key derivation of
// WinZip's AES entries.
std::string Pbkdf2HmacSha1(std::string_view password, std::string_view salt, int iterations,
                           size_t length);

// An HMAC-SHA1 over bytes given piece by piece (an entry's data as it streams).
class HmacSha1Stream {
 public:
  explicit HmacSha1Stream(std::string_view key);  // throws when the library refuses
  ~HmacSha1Stream();
  HmacSha1Stream(const HmacSha1Stream&) = delete;
  HmacSha1Stream& operator=(const HmacSha1Stream&) = delete;

  void Update(std::string_view bytes);
  // The 20-byte digest; the object is spent after it.
  std::string Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// AES-256 in counter mode as WinZip's AES entries use it: the counter a
// 128-bit little-endian number from 1 (not the big-endian counter of
// NIST's CTR), the keystream XORed over the bytes in place, piece by piece.
class WinZipAesCtr {
 public:
  explicit WinZipAesCtr(std::string_view key);  // 32 bytes; throws when the library refuses
  ~WinZipAesCtr();
  WinZipAesCtr(const WinZipAesCtr&) = delete;
  WinZipAesCtr& operator=(const WinZipAesCtr&) = delete;

  void Apply(char* data, size_t length);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A digest computed over bytes given piece by piece (a file read in blocks).
class Digest {
 public:
  enum class Kind { kMd5, kSha256 };
  explicit Digest(Kind kind);  // throws when the library lacks the algorithm
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void Update(std::string_view bytes);
  void Update(const char* data, size_t length) { Update(std::string_view(data, length)); }
  // The raw digest (16 bytes for MD5, 32 for SHA-256); the object is spent after it.
  std::string Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One-shot forms.
std::string Md5(std::string_view bytes);
std::string Sha256(std::string_view bytes);

// A file's size and digests (raw bytes), read once; the SHA-256 only when
// asked for (empty otherwise). Throws when the file cannot be read.
struct FileDigests {
  uint64_t size = 0;
  std::string md5;
  std::string sha256;
};
FileDigests DigestFile(const std::string& path, bool with_sha256);

}  // namespace kestrune::crypto
