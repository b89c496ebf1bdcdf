/*
 * Encodes bytes as Bech32 text and decodes it back, checking the six-character checksum. Encode
 * regroups the bytes into 5-bit values and computes the checksum with Polymod over the expanded
 * hrp, the data and six zeros; each value is then written through kCharset. Decode reverses this:
 * it folds case, requires that Polymod over hrp, data and checksum gives 1, and regroups the data
 * to bytes.
 */
#include "encryption/bech32.h"

#include <cstdint>
#include <vector>

namespace kestrune::bech32 {

namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

uint32_t Polymod(const std::vector<uint8_t>& values) {
  static const uint32_t kGenerator[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t check = 1;
  for (uint8_t v : values) {
    // The state's top 5 bits choose which table entries are XORed in after the shift; the 25-bit
    // mask keeps the shifted state within 30 bits.
    uint32_t top = check >> 25;
    check = ((check & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) check ^= kGenerator[i];
    }
  }
  return check;
}

std::vector<uint8_t> ExpandHrp(std::string_view hrp) {
  std::vector<uint8_t> out;
  // Each hrp character contributes its high bits (c >> 5), then a single zero follows, then each
  // character's low 5 bits; "age" expands to 7 values.
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) & 31);
  return out;
}

// Regroups bits; `pad` adds zero bits to fill the last group, else the
// leftover bits must be fewer than `from` and all zero.
std::optional<std::vector<uint8_t>> Regroup(const std::vector<uint8_t>& in, int from, int to,
                                            bool pad) {
  uint32_t accumulator = 0;
  int bits = 0;
  std::vector<uint8_t> out;
  const uint32_t mask = (1u << to) - 1;
  for (uint8_t v : in) {
    accumulator = (accumulator << from) | v;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<uint8_t>((accumulator >> bits) & mask));
    }
  }
  if (pad) {
    // For example, 32 bytes are 256 bits: 51 full 5-bit groups plus 1 leftover bit, padded with 4
    // zero bits into a 52nd group.
    if (bits > 0) out.push_back(static_cast<uint8_t>((accumulator << (to - bits)) & mask));
  } else if (bits >= from || ((accumulator << (to - bits)) & mask) != 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::string Encode(std::string_view hrp, std::string_view data) {
  std::vector<uint8_t> bytes(data.begin(), data.end());
  // With padding on, Regroup never returns nothing, so the dereference always holds.
  std::vector<uint8_t> groups = *Regroup(bytes, 8, 5, true);
  std::vector<uint8_t> values = ExpandHrp(hrp);
  values.insert(values.end(), groups.begin(), groups.end());
  values.insert(values.end(), 6, 0);
  uint32_t checksum = Polymod(values) ^ 1;
  std::string out(hrp);
  out += '1';
  for (uint8_t g : groups) out += kCharset[g];
  // The 30-bit checksum is written as six 5-bit values, high bits first, using shifts of 25, 20,
  // 15, 10, 5 and 0.
  for (int i = 0; i < 6; ++i) out += kCharset[(checksum >> (5 * (5 - i))) & 31];
  return out;
}

std::optional<Decoded> Decode(std::string_view text) {
  bool lower = false, upper = false;
  for (char c : text) {
    if (c < 33 || c > 126) return std::nullopt;
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
  }
  if (lower && upper) return std::nullopt;
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The last '1' is the separator, since kCharset holds no '1' while the hrp may. The hrp must not
  // be empty, and at least six checksum characters must follow the separator.
  size_t separator = folded.rfind('1');
  if (separator == std::string::npos || separator == 0 || folded.size() - separator < 7) {
    return std::nullopt;
  }
  std::string hrp = folded.substr(0, separator);
  std::vector<uint8_t> groups;
  for (size_t i = separator + 1; i < folded.size(); ++i) {
    size_t v = kCharset.find(folded[i]);
    if (v == std::string_view::npos) return std::nullopt;
    groups.push_back(static_cast<uint8_t>(v));
  }
  std::vector<uint8_t> values = ExpandHrp(hrp);
  values.insert(values.end(), groups.begin(), groups.end());
  if (Polymod(values) != 1) return std::nullopt;
  // The last six groups are checksum only and carry no data.
  groups.resize(groups.size() - 6);
  std::optional<std::vector<uint8_t>> bytes = Regroup(groups, 5, 8, false);
  if (!bytes) return std::nullopt;
  return Decoded{hrp, std::string(bytes->begin(), bytes->end())};
}

}  // namespace kestrune::bech32
