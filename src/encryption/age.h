// The age file format (version 1) with X25519 recipients, so that what the
// shop encrypts to the office's public key opens with Debian's `age` as well
// as with kestrune-admin. Files are handled whole in memory: what is
// encrypted here is a set's password, a few bytes. Keys are raw 32-byte
// strings; their text forms are Bech32 ("age1…", "AGE-SECRET-KEY-1…").
// Nothing here touches the disk; every function is safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::age {

// "age1…" to the 32-byte public key; nothing for anything else, a point of
// small order included (age refuses those too), with why in `why`.
std::optional<std::string> ParseRecipient(std::string_view text);
std::optional<std::string> ParseRecipient(std::string_view text, std::string& why);
std::string RecipientText(std::string_view public_key);

// "AGE-SECRET-KEY-1…" (upper case, as age takes it) to the 32-byte secret;
// nothing for anything else.
std::optional<std::string> ParseSecretKey(std::string_view text);
std::string SecretKeyText(std::string_view secret);

// An identity file as age-keygen writes it: comment lines ("#…"), blank
// lines, and one secret key a line. Returns the secrets; nothing, with the
// reason in `error`, when a line is neither (the line's number, never its text).
std::optional<std::vector<std::string>> ParseIdentityFile(std::string_view text,
                                                          std::string& error);

// A new identity: the file's text (creation comment, public key comment,
// secret key) and, in `public_text`, the recipient to give to shops.
std::string NewIdentityFile(std::string& public_text);

// Encrypts `plaintext` to every recipient (raw public keys; at least one).
std::string Encrypt(const std::vector<std::string>& recipients, std::string_view plaintext);

// Decrypts a file with the first identity (raw secrets) that opens a stanza.
// Nothing when none does, when the header or its MAC does not hold, or when
// the payload is cut, extended or altered; `error` says which.
std::optional<std::string> Decrypt(const std::vector<std::string>& identities,
                                   std::string_view file, std::string& error);

}  // namespace kestrune::age
