// The age format against Debian's `age` in both directions, and the ways a
// file can be altered on its way.
#include "encryption/age.h"

#include <gtest/gtest.h>

#include "encryption/bech32.h"
#include "platform/crypto.h"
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
  for (const char* invalid : {"A12uEL5L", "a12uel5m", "pzry9x0s0muk", "1pzry9x0s0muk", "a1b2c3"}) {
    EXPECT_FALSE(bech32::Decode(invalid).has_value()) << invalid;
  }
  std::string data = PseudoRandomBytes(32, 7);
  std::optional<bech32::Decoded> back = bech32::Decode(bech32::Encode("age", data));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->hrp, "age");
  EXPECT_EQ(back->data, data);
}

struct Peer {
  TempDir dir;
  std::string identity_file = dir / "office.key";
  std::string recipient;
  Peer() {
    ProcessResult r = RunProcess("age-keygen", {"-o", identity_file}, dir.path());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    recipient = r.err.substr(r.err.find("age1"));
    while (!recipient.empty() && recipient.back() == '\n') recipient.pop_back();
  }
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
  EXPECT_EQ(age::RecipientText(crypto::X25519PublicKey(secrets[0])), peer.recipient);
  EXPECT_EQ(age::ParseRecipient(peer.recipient), crypto::X25519PublicKey(secrets[0]));
  // Our own identity file names its public key, which age derives too.
  std::string ours_public;
  std::string ours = age::NewIdentityFile(ours_public);
  WriteFile(peer.dir / "ours.key", ours);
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
  EXPECT_EQ(error, "line 2 is not an age secret key");
}

TEST(Age, BothWaysWithDebiansAge) {
  Peer peer;
  std::vector<std::string> secrets = peer.Secrets();
  std::string second_public;
  std::string second = age::NewIdentityFile(second_public);
  for (size_t size : {size_t{0}, size_t{5}, size_t{65536}, size_t{65537}, size_t{200000}}) {
    SCOPED_TRACE(size);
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
  std::string plain = PseudoRandomBytes(65536 + 100, 3);  // two chunks
  std::string sealed = age::Encrypt({*age::ParseRecipient(peer.recipient)}, plain);
  size_t stanza = sealed.find("-> X25519 ") + 12;
  size_t body = sealed.find('\n', stanza) + 5;
  size_t mac = sealed.find("--- ") + 6;
  size_t payload = sealed.find('\n', mac) + 1;
  struct Case {
    const char* name;
    std::string file;
    const char* error;
  };
  auto flip = [&](size_t at) {
    std::string f = sealed;
    f[at] = f[at] == 'A' ? 'B' : 'A';
    return f;
  };
  auto flip_bit = [&](size_t at) {
    std::string f = sealed;
    f[at] = static_cast<char>(f[at] ^ 1);
    return f;
  };
  std::string other_public;
  age::NewIdentityFile(other_public);
  std::string for_another = age::Encrypt({*age::ParseRecipient(other_public)}, plain);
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
  EXPECT_EQ(age::Decrypt(secrets, sealed, error), plain) << error;
}

}  // namespace
}  // namespace kestrune
