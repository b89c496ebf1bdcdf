/*
 * Builds the crypto primitives on OpenSSL: one-shot HMACs, digests and key derivations, Base64 and
 * hex text, X25519 and ChaCha20-Poly1305 for sealing, and streaming HMAC-SHA1, AES counter-mode
 * and digest objects. Library failures become a thrown Error; the exceptions are a
 * ChaCha20-Poly1305 open that fails, which returns nothing, and HexDecode, which returns nothing
 * for bad text. Each streaming class keeps its OpenSSL objects in a private State whose destructor
 * frees them, so a constructor that throws partway still releases what it made. Such an object
 * takes any number of Update calls followed by one Final. DigestFile reads a file once and feeds
 * each block to one or two Digest objects.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <bit>
#include <cstring>

#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/files.h"

namespace kestrune::crypto {

namespace {

// Shared by both HMACs. The library reports the real digest length, 20 bytes for SHA-1 and 32 for
// SHA-256, and that length sizes the returned string.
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
  // The buffer is exactly the padded length: 5 bytes give 4 * ((5 + 2) / 3) = 8 characters, ending
  // in one "=". Empty input gives an empty string.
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
  // High nibble first, then low: the byte 0xA7 becomes "a7".
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view hex) {
  // Refusing odd lengths up front lets the loop read hex[i + 1] without going past the end.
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
    // Each pair makes one byte: "4F" gives 4 * 16 + 15 = 79. One bad digit anywhere discards the
    // whole result.
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

void SecureClear(std::string& secret) {
  // OPENSSL_cleanse overwrites the bytes up to size() in a way the compiler does not drop as a
  // dead store. The clear only follows it.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Strings of different lengths return false at once. For equal lengths, CRYPTO_memcmp visits
  // every byte whatever it finds.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string RandomBytes(size_t length) {
  std::string out(length, '\0');
  // A zero length returns an empty string without calling the generator. RAND_bytes returns 1 only
  // when it has filled the whole buffer.
  if (length > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(length)) != 1) {
    throw Error("The system's random generator cannot be read");
  }
  return out;
}

namespace {

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// These deleters free keys and contexts on every path out of the functions below, including the
// throws.
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
struct KeyContextDeleter {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, KeyContextDeleter>;
struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// The length is checked here so that a wrong size gets its own message. A null from the library is
// reported as X25519 being unavailable.
Key SecretKey(std::string_view secret) {
  if (secret.size() != 32) throw Error("An X25519 key has 32 bytes");
  Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, Bytes(secret), secret.size()));
  if (!key) throw Error("X25519 is not available");
  return key;
}

}  // namespace

std::string X25519PublicKey(std::string_view secret) {
  Key key = SecretKey(secret);
  std::string out(32, '\0');
  size_t length = out.size();
  // The public key is read back from the private key object, and any length other than 32 counts
  // as failure.
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()),
                                  &length) != 1 ||
      length != 32) {
    throw Error("X25519 is not available");
  }
  return out;
}

std::string X25519(std::string_view secret, std::string_view peer_public) {
  if (peer_public.size() != 32) throw Error("An X25519 key has 32 bytes");
  Key own = SecretKey(secret);
  // A null peer key or a null context is checked together with the derive steps below, so every
  // failure ends in the same wipe and throw.
  Key peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, Bytes(peer_public),
                                       peer_public.size()));
  KeyContext context(EVP_PKEY_CTX_new(own.get(), nullptr));
  std::string out(32, '\0');
  size_t length = out.size();
  if (!peer || !context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(context.get(), reinterpret_cast<unsigned char*>(out.data()), &length) != 1 ||
      length != 32) {
    // OpenSSL refuses a peer key whose shared secret is all zeros.
    SecureClear(out);
    throw Error("X25519 refuses the peer's key (a point of small order)");
  }
  // Whatever the library does, an all-zero secret is never used.
  if (ConstantTimeEquals(out, std::string(32, '\0'))) {
    throw Error("X25519 refuses the peer's key (a point of small order)");
  }
  return out;
}

std::string HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                       size_t length) {
  // The context is set up in order: digest, key, the salt only when it is non-empty, and info. One
  // derive call then fills `length` bytes, and a failure at any step throws.
  KeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::string out(length, '\0');
  // An empty salt is given as a null pointer with length 0, which OpenSSL
  // treats as HashLen zero bytes, as RFC 5869 says.
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(context.get(), Bytes(ikm), static_cast<int>(ikm.size())) != 1 ||
      (!salt.empty() && EVP_PKEY_CTX_set1_hkdf_salt(context.get(), Bytes(salt),
                                                    static_cast<int>(salt.size())) != 1) ||
      EVP_PKEY_CTX_add1_hkdf_info(context.get(), Bytes(info), static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(context.get(), reinterpret_cast<unsigned char*>(out.data()), &length) != 1) {
    throw Error("HKDF failed");
  }
  return out;
}

namespace {

// The size of the Poly1305 tag, which Seal appends after the ciphertext and Open splits off from
// the end.
constexpr size_t kTagSize = 16;

// Both directions share this setup. Key and nonce lengths are checked before the library sees
// them, and `seal` selects encryption (1) or decryption (0).
CipherContext ChaChaPoly(std::string_view key, std::string_view nonce, bool seal) {
  if (key.size() != 32 || nonce.size() != 12) throw Error("ChaCha20-Poly1305: wrong key or nonce");
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context || EVP_CipherInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, Bytes(key),
                                    Bytes(nonce), seal ? 1 : 0) != 1) {
    throw Error("ChaCha20-Poly1305 is not available");
  }
  return context;
}

}  // namespace

std::string ChaChaPolySeal(std::string_view key, std::string_view nonce,
                           std::string_view plaintext) {
  CipherContext context = ChaChaPoly(key, nonce, true);
  // The ciphertext is as long as the plaintext, so 100 bytes of plaintext give 116 bytes of
  // output, with the tag at offsets 100 to 115.
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* at = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, tail = 0;
  // An empty plaintext skips the update, but the final call is still needed before the tag can be
  // read.
  if ((!plaintext.empty() && EVP_CipherUpdate(context.get(), at, &n, Bytes(plaintext),
                                              static_cast<int>(plaintext.size())) != 1) ||
      EVP_CipherFinal_ex(context.get(), at + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, at + plaintext.size()) !=
          1) {
    throw Error("ChaCha20-Poly1305 failed");
  }
  return out;
}

std::optional<std::string> ChaChaPolyOpen(std::string_view key, std::string_view nonce,
                                          std::string_view sealed) {
  // Input shorter than a tag cannot be a sealed message, so it returns nothing without touching
  // the library.
  if (sealed.size() < kTagSize) return std::nullopt;
  CipherContext context = ChaChaPoly(key, nonce, false);
  size_t length = sealed.size() - kTagSize;
  // The tag is the last 16 bytes. It is set before the final call, because the final call checks
  // it and fails on a mismatch.
  std::string tag(sealed.substr(length));
  std::string out(length, '\0');
  auto* at = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, tail = 0;
  if ((length > 0 &&
       EVP_CipherUpdate(context.get(), at, &n, Bytes(sealed), static_cast<int>(length)) != 1) ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_CipherFinal_ex(context.get(), at + n, &tail) != 1) {
    // The decrypted bytes are wiped before the failure is reported, so plaintext that failed
    // authentication does not stay in the buffer.
    SecureClear(out);
    return std::nullopt;
  }
  return out;
}

std::string Pbkdf2HmacSha1(std::string_view password, std::string_view salt, int iterations,
                           size_t length) {
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha1(),
                        static_cast<int>(length),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    throw Error("PBKDF2 failed");
  }
  return out;
}

// Holds the fetched HMAC algorithm and its context. Both free functions accept null, so a State
// that was only partly built is released too.
struct HmacSha1Stream::State {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* context = nullptr;
  ~State() {
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(mac);
  }
};

HmacSha1Stream::HmacSha1Stream(std::string_view key) : state_(std::make_unique<State>()) {
  // A writable array because the parameter constructor takes a non-const char pointer. A length of
  // 0 makes it measure the string.
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                         OSSL_PARAM_construct_end()};
  state_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  // A failed fetch leaves the context null, which the check below turns into the throw.
  state_->context = state_->mac != nullptr ? EVP_MAC_CTX_new(state_->mac) : nullptr;
  if (state_->context == nullptr ||
      EVP_MAC_init(state_->context, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                   params) != 1) {
    throw Error("HMAC-SHA1 cannot be computed");
  }
}

HmacSha1Stream::~HmacSha1Stream() = default;

void HmacSha1Stream::Update(std::string_view bytes) {
  if (EVP_MAC_update(state_->context, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1) {
    throw Error("HMAC-SHA1 cannot be computed");
  }
}

std::string HmacSha1Stream::Final() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  size_t length = 0;
  if (EVP_MAC_final(state_->context, digest, &length, sizeof digest) != 1)
    throw Error("HMAC-SHA1 cannot be computed");
  return std::string(reinterpret_cast<char*>(digest), length);
}

struct WinZipAesCtr::State {
  EVP_CIPHER_CTX* context = nullptr;
  uint64_t counter = 0;      // of the last block made; the high 64 bits stay 0
  unsigned char stream[16];  // the keystream of that block
  // Starting fully spent makes the first Apply go straight to a fresh block, numbered 1.
  size_t used = 16;          // how much of it is spent
  // Scratch buffers for the counter blocks and their encryptions. They grow as needed and are kept
  // across calls.
  std::string counters, keystream;
  ~State() { EVP_CIPHER_CTX_free(context); }
};

// AES-256 in ECB mode without padding encrypts each counter block independently, and that output
// is the counter-mode keystream. A key that is not 32 bytes throws.
WinZipAesCtr::WinZipAesCtr(std::string_view key) : state_(std::make_unique<State>()) {
  state_->context = EVP_CIPHER_CTX_new();
  if (key.size() != 32 || state_->context == nullptr ||
      EVP_EncryptInit_ex(state_->context, EVP_aes_256_ecb(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(state_->context, 0) != 1) {
    throw Error("AES-256 cannot be used");
  }
}

WinZipAesCtr::~WinZipAesCtr() = default;

// Example: with 5 keystream bytes left and 40 to process, 5 come from the leftover. Then (35 + 15)
// / 16 = 3 new blocks are made and 35 of their bytes are used. The last block's 13 unused bytes
// stay for the next call, with used = 3.
void WinZipAesCtr::Apply(char* data, size_t length) {
  State& s = *state_;
  // What is left of the last block's keystream first.
  while (length > 0 && s.used < 16) {
    *data++ ^= static_cast<char>(s.stream[s.used++]);
    --length;
  }
  // Returning here keeps a call that the leftover keystream fully covers from advancing the
  // counter.
  if (length == 0) return;
  // Then the counters of every block still needed, encrypted in one call,
  // so that the library's vector code does the work.
  size_t blocks = (length + 15) / 16;
  // The high eight bytes of every counter block stay zero: only the low ones
  // are written, and a larger buffer keeps what it had.
  if (s.counters.size() < blocks * 16) s.counters.resize(blocks * 16, '\0');
  unsigned char* counters = reinterpret_cast<unsigned char*>(s.counters.data());
  for (size_t b = 0; b < blocks; ++b) {
    // Pre-incrementing makes the first block's counter 1. Its eight low bytes are written lowest
    // first.
    uint64_t n = ++s.counter;
    // On a little-endian host the integer's memory already has this byte order. Elsewhere the
    // bytes are shifted out one by one.
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(counters + b * 16, &n, 8);
    } else {
      for (int k = 0; k < 8; ++k) counters[b * 16 + k] = static_cast<unsigned char>(n >> (8 * k));
    }
  }
  // The buffer may be longer than this call needs; only its first blocks * 16 bytes are filled and
  // read.
  if (s.keystream.size() < blocks * 16) s.keystream.resize(blocks * 16);
  int out = 0;
  // ECB without padding must return exactly as many bytes as it was given, so any other count
  // throws.
  if (EVP_EncryptUpdate(s.context, reinterpret_cast<unsigned char*>(s.keystream.data()), &out,
                        reinterpret_cast<const unsigned char*>(s.counters.data()),
                        static_cast<int>(blocks * 16)) != 1 ||
      out != static_cast<int>(blocks * 16)) {
    throw Error("AES-256 cannot be used");
  }
  // Thirty-two bytes at a time (the compiler's vector type, plain code where
  // the processor has no such registers): this runs over every byte of a backup.
  using Lanes = uint64_t __attribute__((vector_size(32)));
  const char* stream = s.keystream.data();
  size_t i = 0;
  // The memcpy calls load and store the lanes without assuming anything about the alignment of the
  // caller's buffer. For 35 bytes, one 32-byte pass runs, and the loop below XORs the last 3 bytes
  // one at a time.
  for (; i + sizeof(Lanes) <= length; i += sizeof(Lanes)) {
    Lanes a, k;
    std::memcpy(&a, data + i, sizeof a);
    std::memcpy(&k, stream + i, sizeof k);
    a ^= k;
    std::memcpy(data + i, &a, sizeof a);
  }
  for (; i < length; ++i) data[i] ^= stream[i];
  // A last block used in part keeps the rest of its keystream.
  size_t tail = length % 16;
  // When the length is a whole number of blocks, every keystream byte has been used, and used
  // stays 16 from the loop at the top.
  if (tail != 0) {
    // The last block is copied out because the next call overwrites the keystream buffer.
    std::memcpy(s.stream, s.keystream.data() + (blocks - 1) * 16, 16);
    s.used = tail;
  }
}

struct Digest::State {
  EVP_MD_CTX* context = nullptr;
  ~State() { EVP_MD_CTX_free(context); }
};

// The kind selects MD5 or SHA-256. Failure to create or initialise the context throws.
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
  // The library reports the real length, 16 or 32 bytes, which sizes the returned string.
  if (EVP_DigestFinal_ex(state_->context, digest, &length) != 1) {
    throw Error("The digest cannot be computed");
  }
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string Md5(std::string_view bytes) {
  // Both one-shot forms feed all the bytes in a single Update and then finish.
  Digest d(Digest::Kind::kMd5);
  d.Update(bytes);
  return d.Final();
}

std::string Sha256(std::string_view bytes) {
  Digest d(Digest::Kind::kSha256);
  d.Update(bytes);
  return d.Final();
}

// The file is read once in 64 KiB blocks, and the size is summed as the blocks arrive. Reading
// stops at the first Read that returns 0.
FileDigests DigestFile(const std::string& path, bool with_sha256) {
  files::InputFile in(path);
  Digest md5(Digest::Kind::kMd5);
  // The SHA-256 object exists only when asked for, so its cost is skipped otherwise and sha256
  // stays empty.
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
