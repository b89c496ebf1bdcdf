#include "encryption/set_key.h"

#include "encryption/age.h"
#include "platform/crypto.h"
#include "platform/error.h"

namespace kestrune::set_key {

std::string NewPassword() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  // 32 draws of 5 bits each: every byte's low five bits, so no draw is biased.
  std::string random = crypto::RandomBytes(32);
  std::string out;
  for (unsigned char c : random) out += kAlphabet[c & 31];
  return out;
}

std::string Seal(const std::vector<std::string>& recipients, std::string_view password) {
  std::vector<std::string> keys;
  for (const std::string& text : recipients) {
    std::optional<std::string> key = age::ParseRecipient(text);
    if (!key) throw Error("'" + text + "' is not an age public key");
    keys.push_back(*key);
  }
  if (keys.empty()) throw Error("no public key to encrypt the set's password to");
  return age::Encrypt(keys, password);
}

std::optional<std::string> Open(const std::vector<std::string>& identities, std::string_view file,
                                std::string& error) {
  std::optional<std::string> password = age::Decrypt(identities, file, error);
  // Anyone with a shop's key can write a key file: only what NewPassword
  // makes is taken, never shown or passed on otherwise.
  if (password && !IsPassword(*password)) {
    crypto::SecureClear(*password);
    error = "the key file holds no password this uploader makes";
    return std::nullopt;
  }
  return password;
}

bool IsPassword(std::string_view text) {
  return text.size() == 32 &&
         text.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567") == std::string_view::npos;
}

}  // namespace kestrune::set_key
