/*
 * Reads a ZIP archive's central directory without the rest of the archive. FindZipDirectory
 * locates the directory from the archive's last bytes through the end-of-central-directory record,
 * following the Zip64 locator when a field is saturated. ParseZipDirectory turns the directory's
 * bytes into entries, filling saturated 32-bit fields from the Zip64 extra field. Both return
 * nothing, never a partial result, when the bytes do not read as expected.
 */
#include "admin/zip_directory.h"

#include "localfiles/zip_format.h"

namespace kestrune::admin {

uint64_t Little(std::string_view s, size_t at, size_t bytes) {
  uint64_t v = 0;
  // Reads from the last byte down, so the bytes 0x34 0x12 give 0x1234.
  for (size_t i = bytes; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

namespace {

using namespace zip_format;
constexpr size_t kEndSize = 22;
constexpr size_t kLocatorSize = 20;
constexpr size_t kZip64EndSize = 56;

}  // namespace

std::optional<ZipDirectoryPlace> FindZipDirectory(std::string_view tail, uint64_t archive_size) {
  if (tail.size() < kEndSize || tail.size() > archive_size) return std::nullopt;
  // The end record is the last one whose comment runs exactly to the end.
  for (size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
    if (Little(tail, at, 4) != kEndSignature ||
        at + kEndSize + Little(tail, at + 20, 2) != tail.size())
      continue;
    ZipDirectoryPlace place{Little(tail, at + 16, 4), Little(tail, at + 12, 4)};
    // A saturated offset, size or entry count (0xFFFF) means the real values are in the Zip64 end
    // record, reached through the locator just before this record.
    bool zip64 = place.offset == 0xFFFFFFFF || place.size == 0xFFFFFFFF ||
                 Little(tail, at + 10, 2) == 0xFFFF;
    if (zip64) {
      if (at < kLocatorSize || Little(tail, at - kLocatorSize, 4) != kZip64LocatorSignature)
        return std::nullopt;
      uint64_t record = Little(tail, at - kLocatorSize + 8, 8);
      uint64_t tail_start = archive_size - tail.size();
      // The Zip64 record must lie wholly inside the tail; one before it cannot be read from these
      // bytes.
      if (record < tail_start || record - tail_start + kZip64EndSize > tail.size())
        return std::nullopt;
      size_t r = static_cast<size_t>(record - tail_start);
      if (Little(tail, r, 4) != kZip64EndSignature) return std::nullopt;
      place = {Little(tail, r + 48, 8), Little(tail, r + 40, 8)};
    }
    // The directory must fit inside the archive; the subtraction form cannot overflow.
    if (place.offset > archive_size || place.size > archive_size - place.offset)
      return std::nullopt;
    return place;
  }
  return std::nullopt;
}

std::optional<std::vector<ZipDirectoryEntry>> ParseZipDirectory(std::string_view d) {
  std::vector<ZipDirectoryEntry> entries;
  for (size_t at = 0; at < d.size();) {
    // Every record needs its 46-byte fixed part and the central signature; anything else ends the
    // parse.
    if (d.size() - at < 46 || Little(d, at, 4) != kCentralSignature) return std::nullopt;
    size_t name_length = Little(d, at + 28, 2), extra_length = Little(d, at + 30, 2),
           comment_length = Little(d, at + 32, 2);
    // The name, extra field and comment must all fit in what remains.
    if (d.size() - at - 46 < name_length + extra_length + comment_length) return std::nullopt;
    ZipDirectoryEntry e;
    e.name = std::string(d.substr(at + 46, name_length));
    e.flags = static_cast<uint16_t>(Little(d, at + 8, 2));
    e.method = static_cast<uint16_t>(Little(d, at + 10, 2));
    e.crc32 = static_cast<uint32_t>(Little(d, at + 16, 4));
    e.compressed_size = Little(d, at + 20, 4);
    e.size = Little(d, at + 24, 4);
    e.local_offset = Little(d, at + 42, 4);
    // A value too large for its field is in the Zip64 extra field (id 1):
    // of those that are, the uncompressed size, the compressed one and the
    // header's offset, in that order.
    size_t extra = at + 46 + name_length;
    for (size_t x = extra; x + 4 <= extra + extra_length;) {
      size_t id = Little(d, x, 2), length = Little(d, x + 2, 2);
      if (x + 4 + length > extra + extra_length) return std::nullopt;
      if (id == 1) {
        size_t next = x + 4;
        // Example: with size and offset saturated but not the compressed size, the first 8 bytes
        // go to size and the next 8 to the offset.
        for (uint64_t* field : {&e.size, &e.compressed_size, &e.local_offset}) {
          if (*field != 0xFFFFFFFF) continue;
          if (next + 8 > x + 4 + length) return std::nullopt;
          *field = Little(d, next, 8);
          next += 8;
        }
      }
      x += 4 + length;
    }
    entries.push_back(std::move(e));
    at += 46 + name_length + extra_length + comment_length;
  }
  return entries;
}

}  // namespace kestrune::admin
