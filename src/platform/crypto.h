// Crypto primitives (OpenSSL): the HMAC-SHA1 of request signing and Base64.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::crypto {

// The 20-byte HMAC-SHA1 digest of `message` under `key`.
std::string HmacSha1(std::string_view key, std::string_view message);
// RFC 4648 Base64, standard alphabet, padded with "=".
std::string Base64Encode(std::string_view bytes);
// Overwrites a secret before its memory is released.
void SecureClear(std::string& secret);

}  // namespace kestrune::crypto
