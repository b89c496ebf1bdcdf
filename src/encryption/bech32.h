// Bech32 (BIP 173) text, as age writes its keys: a human-readable part, the
// separator "1", the data in 5-bit groups, and a six-character checksum. No
// length limit (age's keys are longer than BIP 173's 90 characters). Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::bech32 {

// `hrp` in lower case and `data` as bytes; returns lower-case text.
std::string Encode(std::string_view hrp, std::string_view data);

struct Decoded {
  std::string hrp;   // in lower case
  std::string data;  // bytes
};
// Text in one case (all lower or all upper), with a valid checksum and data
// that fills whole bytes; nothing otherwise.
std::optional<Decoded> Decode(std::string_view text);

}  // namespace kestrune::bech32
