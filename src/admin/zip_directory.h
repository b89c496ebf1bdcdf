// The names and sizes of a ZIP archive's entries from its end alone (the
// end-of-central-directory record and the central directory, PKWARE's
// APPNOTE, Zip64 included), so that a restore of a backup without a set
// record knows its files before it fetches its parts. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::admin {

// The `bytes`-byte little-endian number at `at` in `s` (ZIP's byte order);
// the caller keeps `at + bytes` within `s`.
uint64_t Little(std::string_view s, size_t at, size_t bytes);

struct ZipDirectoryEntry {
  std::string name;
  uint64_t size = 0;  // uncompressed
  // What a check of the entry's data needs.
  uint16_t flags = 0;   // bit 0: encrypted
  uint16_t method = 0;  // 0 stored, 8 deflated
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t local_offset = 0;  // of its local header, from the archive's start
};

// Where the central directory lies in an archive of `archive_size` bytes,
// from the archive's last bytes `tail` (at most 64 KiB + 98 are needed).
struct ZipDirectoryPlace {
  uint64_t offset = 0;
  uint64_t size = 0;
};
std::optional<ZipDirectoryPlace> FindZipDirectory(std::string_view tail, uint64_t archive_size);

// The entries of a central directory's bytes; nothing when they do not read as one.
std::optional<std::vector<ZipDirectoryEntry>> ParseZipDirectory(std::string_view directory);

}  // namespace kestrune::admin
