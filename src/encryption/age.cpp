/*
 * Reads and writes age version 1 files with X25519 recipients, and parses and prints the Bech32
 * key forms and identity files. Encrypt draws a random file key and wraps it once per recipient in
 * a stanza, under a key derived from a fresh ephemeral share. It closes the header with an HMAC
 * keyed from the file key, then seals the payload in 64 KiB chunks under a key derived from the
 * file key and a random nonce. Decrypt walks the same path backwards: it parses the header into
 * stanzas, finds the file key with the first identity that opens an X25519 stanza, checks the
 * header MAC, and only then opens the chunks in order.
 */
#include "encryption/age.h"

#include <algorithm>
#include <ctime>

#include "encryption/bech32.h"
#include "platform/crypto.h"

namespace kestrune::age {

namespace {

constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr size_t kChunkSize = 64 * 1024;
constexpr size_t kTagSize = 16;
constexpr size_t kFileKeySize = 16;
constexpr size_t kNonceSize = 16;

// Standard Base64 with the trailing '=' padding stripped: a 32-byte body gives 44 characters
// ending in one '=', so 43 here.
std::string Base64NoPad(std::string_view bytes) {
  std::string out = crypto::Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Canonical unpadded standard Base64 (the unused low bits zero); nothing for
// anything else, so that one file has one encoding and a MAC covers it.
std::optional<std::string> Base64Decode(std::string_view text) {
  auto value = [](char c) {
    return c >= 'A' && c <= 'Z'   ? c - 'A'
           : c >= 'a' && c <= 'z' ? c - 'a' + 26
           : c >= '0' && c <= '9' ? c - '0' + 52
           : c == '+'             ? 62
           : c == '/'             ? 63
                                  : -1;
  };
  // A length of 4k+1 leaves a lone 6-bit character that cannot complete a byte, so no canonical
  // encoding has that length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t accumulator = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    accumulator = (accumulator << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((accumulator >> bits) & 0xff);
    }
  }
  // Fewer than 8 bits remain after the loop, and they must be zero: "AB" gives 12 bits, one byte
  // out and 4 leftover bits holding B's value 1, so "AB" fails while "AA" passes.
  if ((accumulator & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Twelve zero bytes: each stanza body is sealed with this nonce, each time under a wrap key
// derived from a new ephemeral key.
std::string ZeroNonce() {
  return std::string(12, '\0');
}

// The MAC key comes from HKDF over the file key with an empty salt and the info "header". The HMAC
// covers the header from the version line through "---", but not the space or the MAC text after
// it.
std::string HeaderMac(std::string_view file_key, std::string_view header_to_dashes) {
  std::string mac_key = crypto::HkdfSha256(file_key, "", "header", 32);
  std::string mac = crypto::HmacSha256(mac_key, header_to_dashes);
  crypto::SecureClear(mac_key);
  return mac;
}

// Bytes 3 to 10 hold the counter big-endian, bytes 0 to 2 stay zero, and byte 11 is 1 only for the
// final chunk; counter 1 on the last chunk ends in 00 01 01.
std::string ChunkNonce(uint64_t counter, bool last) {
  std::string nonce(12, '\0');
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<char>((counter >> (8 * i)) & 0xff);
  nonce[11] = last ? 1 : 0;
  return nonce;
}

// Reads one LF-ended line from `file` at `at`; nothing at the end.
std::optional<std::string_view> Line(std::string_view file, size_t& at) {
  // A trailing line without LF is never returned, so a header whose last line lacks its LF reads
  // as cut short.
  size_t end = file.find('\n', at);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = file.substr(at, end - at);
  at = end + 1;
  return line;
}

struct Stanza {
  std::vector<std::string> args;
  std::string body;
};

// Used to reject an X25519 result of all zero bytes, which is what a share of small order yields.
bool AllZero(std::string_view bytes) {
  for (char c : bytes) {
    if (c != 0) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> ParseRecipient(std::string_view text) {
  std::string why;
  return ParseRecipient(text, why);
}

std::optional<std::string> ParseRecipient(std::string_view text, std::string& why) {
  std::optional<bech32::Decoded> d = bech32::Decode(text);
  // bech32::Decode accepts all-upper text as well, so the lower-case rule is checked here on its
  // own.
  bool lower = std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  // age writes recipients in lower case only.
  if (!d || d->hrp != "age" || d->data.size() != 32 || !lower) {
    why = "is not an age public key (age1…)";
    return std::nullopt;
  }
  // A point of small order gives every sender the same shared secret, all
  // zeros: what is sealed to it opens from public data alone. Any scalar shows it.
  try {
    // A fresh random scalar for each call; only whether X25519 throws is used, and an exception is
    // taken to mean the key is of small order.
    std::string probe = crypto::RandomBytes(32);
    std::string shared = crypto::X25519(probe, d->data);
    crypto::SecureClear(probe);
    crypto::SecureClear(shared);
  } catch (const std::exception&) {
    why = "is a point of small order, not a public key: anyone could open what is sealed to it";
    return std::nullopt;
  }
  return d->data;
}

std::string RecipientText(std::string_view public_key) {
  return bech32::Encode("age", public_key);
}

std::optional<std::string> ParseSecretKey(std::string_view text) {
  // age writes and reads secret keys in upper case only.
  if (std::any_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
    return std::nullopt;
  // Decode folds the text to lower case, so the hrp compares against lower case even though the
  // input here is upper case.
  std::optional<bech32::Decoded> d = bech32::Decode(text);
  if (!d || d->hrp != "age-secret-key-" || d->data.size() != 32) return std::nullopt;
  return d->data;
}

std::string SecretKeyText(std::string_view secret) {
  std::string text = bech32::Encode("age-secret-key-", secret);
  for (char& c : text) {
    // Encode returns lower case, so the letters are raised to upper case; digits and the '-'
    // characters stay as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::optional<std::vector<std::string>> ParseIdentityFile(std::string_view text,
                                                          std::string& error) {
  std::vector<std::string> secrets;
  size_t line_number = 0;
  size_t at = 0;
  // Splits on LF. A last line without LF is still read, while a final LF adds no empty line
  // because `at` then passes the end.
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++line_number;
    // Dropping a CR lets CRLF files parse. Comment and blank lines still advance line_number, so
    // the error names the file's real line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::optional<std::string> secret = ParseSecretKey(line);
    if (!secret) {
      error = "line " + std::to_string(line_number) + " is not an age secret key";
      return std::nullopt;
    }
    secrets.push_back(*secret);
  }
  if (secrets.empty()) {
    error = "it holds no age secret key";
    return std::nullopt;
  }
  return secrets;
}

std::string NewIdentityFile(std::string& public_text) {
  std::string secret = crypto::RandomBytes(32);
  public_text = RecipientText(crypto::X25519PublicKey(secret));
  // Holds the 20 characters of "YYYY-MM-DDTHH:MM:SSZ" plus the terminating NUL.
  char when[32] = "";
  std::time_t now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  // gmtime_s and gmtime_r take their arguments in opposite orders; both fill `utc` with the
  // current UTC time.
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string text = std::string("# created: ") + when + "\n# public key: " + public_text + "\n" +
                     SecretKeyText(secret) + "\n";
  crypto::SecureClear(secret);
  return text;
}

std::string Encrypt(const std::vector<std::string>& recipients, std::string_view plaintext) {
  // A 16-byte file key: each stanza body seals it into 16 bytes plus a 16-byte tag, the 32 bytes
  // Decrypt checks for.
  std::string file_key = crypto::RandomBytes(kFileKeySize);
  std::string header = std::string(kVersionLine) + "\n";
  for (const std::string& recipient : recipients) {
    std::string ephemeral = crypto::RandomBytes(32);
    std::string share = crypto::X25519PublicKey(ephemeral);
    std::string shared = crypto::X25519(ephemeral, recipient);
    // The HKDF salt is the ephemeral share followed by the recipient's key. Decrypt rebuilds it as
    // the share plus the identity's public key, so both sides derive the same wrap key.
    std::string wrap_key = crypto::HkdfSha256(shared, share + recipient, kX25519Label, 32);
    std::string body = crypto::ChaChaPolySeal(wrap_key, ZeroNonce(), file_key);
    crypto::SecureClear(ephemeral);
    crypto::SecureClear(shared);
    crypto::SecureClear(wrap_key);
    // The body (32 bytes, 43 characters) always fits on one line shorter
    // than 64, which is also its last.
    header += "-> X25519 " + Base64NoPad(share) + "\n" + Base64NoPad(body) + "\n";
  }
  // The header ends at "---" here, so HeaderMac covers exactly what Decrypt later passes as
  // file.substr(0, header_end).
  header += "---";
  std::string file = header + " " + Base64NoPad(HeaderMac(file_key, header)) + "\n";
  // The 16-byte nonce sits directly after the header line and salts the payload key; Decrypt reads
  // it back as the first 16 payload bytes.
  std::string nonce = crypto::RandomBytes(kNonceSize);
  file += nonce;
  std::string payload_key = crypto::HkdfSha256(file_key, nonce, "payload", 32);
  uint64_t counter = 0;
  size_t at = 0;
  // A do-while, so an empty plaintext still yields one sealed empty chunk flagged last. For
  // example, 65537 bytes give a full chunk 0 and a 1-byte chunk 1 flagged last, while exactly
  // 65536 bytes give a single full chunk flagged last.
  do {
    size_t length = std::min(kChunkSize, plaintext.size() - at);
    bool last = at + length == plaintext.size();
    file += crypto::ChaChaPolySeal(payload_key, ChunkNonce(counter++, last),
                                   plaintext.substr(at, length));
    at += length;
  } while (at < plaintext.size());
  crypto::SecureClear(file_key);
  crypto::SecureClear(payload_key);
  return file;
}

std::optional<std::string> Decrypt(const std::vector<std::string>& identities,
                                   std::string_view file, std::string& error) {
  size_t at = 0;
  std::optional<std::string_view> line = Line(file, at);
  // The first line must be exactly the version line, ended by LF.
  if (!line || *line != kVersionLine) {
    error = "not an age file (version 1)";
    return std::nullopt;
  }
  std::vector<Stanza> stanzas;
  std::string_view mac_text;
  size_t header_end = 0;  // just past "---"
  for (;;) {
    size_t line_start = at;
    line = Line(file, at);
    if (!line) {
      error = "the age header is cut short";
      return std::nullopt;
    }
    // The MAC line begins "--- ". header_end points just past "---", at the space, to match what
    // Encrypt fed to HeaderMac.
    if (line->substr(0, 4) == "--- ") {
      header_end = line_start + 3;
      mac_text = line->substr(4);
      break;
    }
    if (line->substr(0, 3) != "-> ") {
      error = "the age header is malformed";
      return std::nullopt;
    }
    Stanza stanza;
    // Arguments are split on single spaces. An empty argument (from a double, leading or trailing
    // space, or nothing after "-> ") is refused.
    std::string_view rest = line->substr(3);
    while (true) {
      size_t space = rest.find(' ');
      std::string_view arg = rest.substr(0, space);
      if (arg.empty()) {
        error = "the age header is malformed";
        return std::nullopt;
      }
      stanza.args.emplace_back(arg);
      if (space == std::string_view::npos) break;
      rest = rest.substr(space + 1);
    }
    // Body lines of 64 characters, ended by a shorter one.
    for (;;) {
      line = Line(file, at);
      std::optional<std::string> bytes;
      // A body line of exactly 64 characters means more follow, and a shorter one, even an empty
      // one, ends the body. A 48-byte body therefore takes a 64-character line and then an empty
      // one.
      if (!line || line->size() > 64 || !(bytes = Base64Decode(*line))) {
        error = "the age header is malformed";
        return std::nullopt;
      }
      stanza.body += *bytes;
      if (line->size() < 64) break;
    }
    stanzas.push_back(std::move(stanza));
  }
  std::optional<std::string> mac = Base64Decode(mac_text);
  // Before any key is tried, the header must hold at least one stanza and a 32-byte MAC, the size
  // of HMAC-SHA256.
  if (!mac || mac->size() != 32 || stanzas.empty()) {
    error = "the age header is malformed";
    return std::nullopt;
  }

  std::optional<std::string> file_key;
  for (const Stanza& s : stanzas) {
    // Stanzas of other types are skipped. An X25519 stanza must have exactly one argument, a
    // 32-byte share, and a body of file key plus tag.
    if (s.args.empty() || s.args[0] != "X25519") continue;
    std::optional<std::string> share;
    if (s.args.size() != 2 || !(share = Base64Decode(s.args[1])) || share->size() != 32 ||
        s.body.size() != kFileKeySize + kTagSize) {
      error = "the age header holds a malformed X25519 stanza";
      return std::nullopt;
    }
    for (const std::string& identity : identities) {
      std::string shared;
      try {
        // An exception here, or an all-zero result, ends the whole decryption as malformed rather
        // than moving on to the next identity.
        shared = crypto::X25519(identity, *share);
      } catch (const std::exception&) {
        shared.clear();
      }
      if (shared.empty() || AllZero(shared)) {
        error = "the age header holds a malformed X25519 stanza";
        return std::nullopt;
      }
      std::string wrap_key =
          crypto::HkdfSha256(shared, *share + crypto::X25519PublicKey(identity), kX25519Label, 32);
      // A failed open (the wrong identity) yields nothing and the next identity is tried; the
      // first one that opens wins.
      file_key = crypto::ChaChaPolyOpen(wrap_key, ZeroNonce(), s.body);
      crypto::SecureClear(shared);
      crypto::SecureClear(wrap_key);
      if (file_key) break;
    }
    if (file_key) break;
  }
  if (!file_key) {
    error = "no identity given opens it";
    return std::nullopt;
  }
  // The MAC can only be checked once the file key is found, since its key derives from that key;
  // the comparison runs in constant time.
  if (!crypto::ConstantTimeEquals(HeaderMac(*file_key, file.substr(0, header_end)), *mac)) {
    crypto::SecureClear(*file_key);
    error = "its header was altered (the MAC does not match)";
    return std::nullopt;
  }

  std::string_view payload = file.substr(at);
  // The payload needs at least the 16-byte nonce and one 16-byte tag, which is the size of a
  // sealed empty chunk.
  if (payload.size() < kNonceSize + kTagSize) {
    crypto::SecureClear(*file_key);
    error = "its payload is cut short";
    return std::nullopt;
  }
  std::string payload_key =
      crypto::HkdfSha256(*file_key, payload.substr(0, kNonceSize), "payload", 32);
  crypto::SecureClear(*file_key);
  payload.remove_prefix(kNonceSize);
  std::string plaintext;
  uint64_t counter = 0;
  const size_t sealed_chunk = kChunkSize + kTagSize;
  while (true) {
    // A remainder of at most 65552 bytes (a full chunk plus its tag) is the last chunk. With 65569
    // bytes left, the first 65552 open as chunk 0 (not last), then the remaining 17 open as chunk
    // 1 (last), giving 1 byte.
    bool last = payload.size() <= sealed_chunk;
    std::string_view sealed = payload.substr(0, std::min(payload.size(), sealed_chunk));
    std::optional<std::string> chunk =
        crypto::ChaChaPolyOpen(payload_key, ChunkNonce(counter, last), sealed);
    // A full chunk flagged "last" may also be one that is followed by
    // nothing; a final empty chunk is only allowed as the only one.
    if (!chunk || (last && chunk->empty() && counter > 0)) {
      crypto::SecureClear(payload_key);
      crypto::SecureClear(plaintext);
      error = "its payload was altered, cut or extended";
      return std::nullopt;
    }
    plaintext += *chunk;
    crypto::SecureClear(*chunk);
    ++counter;
    if (last) break;
    payload.remove_prefix(sealed_chunk);
  }
  crypto::SecureClear(payload_key);
  return plaintext;
}

}  // namespace kestrune::age
