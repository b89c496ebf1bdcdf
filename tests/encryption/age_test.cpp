// The age format against Debian's `age` in both directions, and the ways a
// file can be altered on its way.
#include "encryption/age.h"

#include <gtest/gtest.h>

#include "encryption/bech32.h"
#include "platform/crypto.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using testing::ProcessResult;
using testing::PseudoRandomBytes;
using testing::ReadFile;
using testing::RunProcess;
using testing::TempDir;
using testing::WriteFile;

TEST(Bech32, KnownAnswersAndRefusals) {
  // BIP 173's valid strings, in either case but not both.
  for (const char* valid :
       {"A12UEL5L", "a12uel5l", "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw"}) {
    EXPECT_TRUE(bech32::Decode(valid).has_value()) << valid;
  }
  // These cover mixed case, a changed checksum character, a missing separator, an empty
  // human-readable part and a character outside the bech32 alphabet.
  for (const char* invalid : {"A12uEL5L", "a12uel5m", "pzry9x0s0muk", "1pzry9x0s0muk", "a1b2c3"}) {
    EXPECT_FALSE(bech32::Decode(invalid).has_value()) << invalid;
  }
  // Thirty-two pseudo-random bytes from seed 7 must come back unchanged, together with their "age"
  // prefix.
  std::string data = PseudoRandomBytes(32, 7);
  std::optional<bech32::Decoded> back = bech32::Decode(bech32::Encode("age", data));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->hrp, "age");
  EXPECT_EQ(back->data, data);
}

// A peer is a temporary folder holding a key made by age-keygen, with its recipient string.
struct Peer {
  TempDir dir;
  // This initializer uses `dir`, so `dir` must stay declared before it.
  std::string identity_file = dir / "office.key";
  std::string recipient;
  Peer() {
    ProcessResult r = RunProcess("age-keygen", {"-o", identity_file}, dir.path());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // age-keygen reports the public key on stderr. Everything from "age1" onward is kept, then
    // trailing newlines are trimmed. Without "age1" in the output, find gives npos and substr
    // throws.
    recipient = r.err.substr(r.err.find("age1"));
    while (!recipient.empty() && recipient.back() == '\n') recipient.pop_back();
  }
  // Reads the peer's identity file through the program's own parser. A failure is recorded in the
  // test, and an empty list is returned.
  std::vector<std::string> Secrets() {
    std::string error;
    std::optional<std::vector<std::string>> s =
        age::ParseIdentityFile(ReadFile(identity_file), error);
    EXPECT_TRUE(s) << error;
    return s.value_or(std::vector<std::string>{});
  }
};

TEST(Age, KeysOfAgeKeygenAndOurOwnAgree) {
  Peer peer;
  std::vector<std::string> secrets = peer.Secrets();
  ASSERT_EQ(secrets.size(), 1u);
  // The public key derived from the parsed secret must print exactly as age-keygen printed it, and
  // must parse back to the same bytes.
  EXPECT_EQ(age::RecipientText(crypto::X25519PublicKey(secrets[0])), peer.recipient);
  EXPECT_EQ(age::ParseRecipient(peer.recipient), crypto::X25519PublicKey(secrets[0]));
  // Our own identity file names its public key, which age derives too.
  std::string ours_public;
  std::string ours = age::NewIdentityFile(ours_public);
  WriteFile(peer.dir / "ours.key", ours);
  // `age-keygen -y` derives the public key from the identity file, so this checks our file against
  // the reference tool.
  ProcessResult r = RunProcess("age-keygen", {"-y", peer.dir / "ours.key"}, peer.dir.path());
  EXPECT_EQ(r.out, ours_public + "\n");
  EXPECT_NE(ours.find("# public key: " + ours_public + "\n"), std::string::npos);
  // Refusals: a secret key as a recipient, an upper-case recipient, a stray line.
  EXPECT_FALSE(age::ParseRecipient(ours.substr(ours.find("AGE-SECRET"))));
  std::string upper = peer.recipient;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(age::ParseRecipient(upper));
  std::string error;
  EXPECT_FALSE(age::ParseIdentityFile("# comment\nnot a key\n", error));
  // The first line is a comment and is skipped. The error names the offending line counting from
  // 1.
  EXPECT_EQ(error, "line 2 is not an age secret key");
}

// RFC 7748's known answer, and the points of small order (those of the age
// test vectors' low-order cases, and their other encodings): every shared
// secret with them is all zeros, so sealing to them would hand the password
// to anyone. Each is refused as a recipient, by X25519 itself and by a
// decrypter that meets it as a stanza's share.
TEST(Age, PointsOfSmallOrderAreRefusedEverywhere) {
  // Dereferences the optional without a check, so it is only fit for well-formed hex literals.
  auto hex = [](const char* h) { return *crypto::HexDecode(h); };
  EXPECT_EQ(crypto::HexLower(crypto::X25519(
                hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"),
                hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"))),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  const char* small_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      // The same points with the top bit set, which X25519 ignores.
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b880",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f11d7",
      "0000000000000000000000000000000000000000000000000000000000000080",
  };
  // Any scalar will do: X25519 must throw because of the point, not the secret.
  std::string secret = PseudoRandomBytes(32, 3);
  Peer peer;
  // One file sealed to the real peer serves as the template for every forged share below.
  std::string sealed = age::Encrypt({*age::ParseRecipient(peer.recipient)}, "password");
  for (const char* point : small_order) {
    SCOPED_TRACE(point);
    std::string text = age::RecipientText(hex(point));
    std::string why;
    EXPECT_FALSE(age::ParseRecipient(text, why));
    EXPECT_TRUE(text::Contains(why, "small order")) << why;
    EXPECT_THROW(crypto::X25519(secret, hex(point)), std::exception);
    EXPECT_THROW(age::Encrypt({hex(point)}, "password"), std::exception);
    // The same file with this point as the stanza's share: refused, not opened.
    size_t at = sealed.find("-> X25519 ") + 10;
    std::string share = crypto::Base64Encode(hex(point));
    while (share.back() == '=') share.pop_back();
    // Only the share is replaced; the rest of the stanza line and everything after it stay as
    // sealed.
    std::string forged = sealed.substr(0, at) + share + sealed.substr(sealed.find('\n', at));
    std::string error;
    EXPECT_FALSE(age::Decrypt(peer.Secrets(), forged, error));
    // The stanza is reported as malformed rather than as failing to open for the given identity.
    EXPECT_EQ(error, "the age header holds a malformed X25519 stanza");
  }
  // The one age's own test vectors spell out: age1qqqq…q5cu47z.
  std::string zero = age::RecipientText(std::string(32, '\0'));
  EXPECT_TRUE(text::StartsWith(zero, "age1qqqqqqqq")) << zero;
  EXPECT_FALSE(age::ParseRecipient(zero));
  // Debian's age refuses it too.
  ProcessResult r = RunProcess("age", {"-r", zero, "-o", peer.dir / "x.age"}, peer.dir.path());
  EXPECT_NE(r.exit_status, 0);
}

// Secret keys in age's own case rule: upper case only.
TEST(Age, SecretKeysAreReadInUpperCaseOnly) {
  Peer peer;
  std::string line = ReadFile(peer.identity_file);
  // The secret key line is cut out of the identity file, dropping the comment lines above it and
  // its newline.
  line = line.substr(line.find("AGE-SECRET-KEY-1"));
  line = line.substr(0, line.find('\n'));
  EXPECT_TRUE(age::ParseSecretKey(line));
  std::string lower = line;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_FALSE(age::ParseSecretKey(lower));
  std::string error;
  // A lowercased key makes the whole identity file fail, not just the key.
  EXPECT_FALSE(age::ParseIdentityFile(lower + "\n", error));
}

TEST(Age, BothWaysWithDebiansAge) {
  Peer peer;
  std::vector<std::string> secrets = peer.Secrets();
  std::string second_public;
  std::string second = age::NewIdentityFile(second_public);
  // The sizes sit around age's 64 KiB chunk: an empty payload, a short one, exactly one chunk, one
  // byte over, and several chunks, with 200000 bytes needing four.
  for (size_t size : {size_t{0}, size_t{5}, size_t{65536}, size_t{65537}, size_t{200000}}) {
    SCOPED_TRACE(size);
    // Seeding with the size gives each size different bytes.
    std::string plain = PseudoRandomBytes(size, static_cast<unsigned>(size));
    WriteFile(peer.dir / "plain", plain);
    // Theirs to ours.
    ProcessResult r =
        RunProcess("age", {"-r", peer.recipient, "-o", peer.dir / "theirs.age", peer.dir / "plain"},
                   peer.dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::string error;
    std::optional<std::string> opened =
        age::Decrypt(secrets, ReadFile(peer.dir / "theirs.age"), error);
    ASSERT_TRUE(opened) << error;
    EXPECT_EQ(*opened, plain);
    // Ours to theirs, to two recipients; either identity opens it.
    std::string sealed = age::Encrypt(
        {*age::ParseRecipient(second_public), *age::ParseRecipient(peer.recipient)}, plain);
    WriteFile(peer.dir / "ours.age", sealed);
    r = RunProcess("age", {"-d", "-i", peer.identity_file, peer.dir / "ours.age"}, peer.dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, plain);
    std::string second_error;
    std::optional<std::vector<std::string>> second_secrets =
        age::ParseIdentityFile(second, second_error);
    ASSERT_TRUE(second_secrets);
    EXPECT_EQ(age::Decrypt(*second_secrets, sealed, error), plain);
  }
}

TEST(Age, AlteredFilesAreRefused) {
  Peer peer;
  std::vector<std::string> secrets = peer.Secrets();
  // 65636 bytes make one full 64 KiB chunk and a last chunk of 100 bytes.
  std::string plain = PseudoRandomBytes(65536 + 100, 3);  // two chunks
  std::string sealed = age::Encrypt({*age::ParseRecipient(peer.recipient)}, plain);
  // Offset 12 is two characters past "-> X25519 ", inside the ephemeral share.
  size_t stanza = sealed.find("-> X25519 ") + 12;
  // Offset 5 past the stanza line's newline is the fifth character of the wrapped-key line.
  size_t body = sealed.find('\n', stanza) + 5;
  // Offset 6 is two characters into the MAC, which follows "--- ".
  size_t mac = sealed.find("--- ") + 6;
  // The binary payload starts right after the MAC line. It opens with a 16-byte nonce, followed by
  // chunks of 65536 + 16 bytes each.
  size_t payload = sealed.find('\n', mac) + 1;
  struct Case {
    const char* name;
    std::string file;
    const char* error;
  };
  auto flip = [&](size_t at) {
    std::string f = sealed;
    // Toggling between 'A' and 'B' keeps the text valid base64 while changing it.
    f[at] = f[at] == 'A' ? 'B' : 'A';
    return f;
  };
  auto flip_bit = [&](size_t at) {
    std::string f = sealed;
    // Flipping the low bit changes a binary byte of the payload.
    f[at] = static_cast<char>(f[at] ^ 1);
    return f;
  };
  std::string other_public;
  age::NewIdentityFile(other_public);
  // The new identity's secret is never kept, so only its public key exists here.
  std::string for_another = age::Encrypt({*age::ParseRecipient(other_public)}, plain);
  // The offsets follow the layout above: payload + 3 lies in the nonce, and 16 + 65552 + 50 is 50
  // bytes into the last chunk. The truncated file keeps the nonce and the first sealed chunk but
  // drops the last one.
  const Case cases[] = {
      {"the ephemeral share", flip(stanza), "no identity given opens it"},
      {"the wrapped key", flip(body), "no identity given opens it"},
      {"the MAC", flip(mac), "its header was altered (the MAC does not match)"},
      {"the payload's nonce", flip_bit(payload + 3), "its payload was altered, cut or extended"},
      {"a byte of the first chunk", flip_bit(payload + 1000),
       "its payload was altered, cut or extended"},
      {"a byte of the last chunk", flip_bit(payload + 16 + 65552 + 50),
       "its payload was altered, cut or extended"},
      {"the last chunk dropped", sealed.substr(0, payload + 16 + 65536 + 16),
       "its payload was altered, cut or extended"},
      {"bytes appended", sealed + "x", "its payload was altered, cut or extended"},
      {"an empty chunk appended", sealed + std::string(16, '\0'),
       "its payload was altered, cut or extended"},
      {"another recipient", for_another, "no identity given opens it"},
      {"not age", "hello\n", "not an age file (version 1)"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(age::Decrypt(secrets, c.file, error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  std::string error;
  // The untouched file still opens, so each refusal above comes from its alteration alone.
  EXPECT_EQ(age::Decrypt(secrets, sealed, error), plain) << error;
}

}  // namespace
}  // namespace kestrune
