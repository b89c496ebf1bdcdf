// The record signatures of PKWARE's ZIP format (APPNOTE), shared by the
// writer of zip mode's parts and the office's readers of an archive's end.
#pragma once

#include <cstdint>

namespace kestrune::zip_format {

inline constexpr uint32_t kLocalSignature = 0x04034b50;
inline constexpr uint32_t kCentralSignature = 0x02014b50;
inline constexpr uint32_t kDescriptorSignature = 0x08074b50;
inline constexpr uint32_t kEndSignature = 0x06054b50;
inline constexpr uint32_t kZip64EndSignature = 0x06064b50;
inline constexpr uint32_t kZip64LocatorSignature = 0x07064b50;

}  // namespace kestrune::zip_format
