/*
 * Reads a backup's archive in place, treating the pieces listed by ArchiveObjects as one byte
 * stream in their listed order. ReadArchive turns an absolute span into one range request for each
 * piece the span overlaps and joins the pieces' bytes. RemoteZipDirectory reads the archive's last
 * bytes, finds the central directory from there, and slices it out of that tail when it lies
 * inside. Otherwise it issues a second ReadArchive for the directory.
 */
#include "admin/remote_archive.h"

#include <algorithm>

namespace kestrune::admin {

namespace {

// Enough of an archive's end to hold its end record, a comment and the Zip64 records.
constexpr uint64_t kZipTail = 65536 + 98;

}  // namespace

std::optional<std::string> ReadArchive(const Context& c, const BackupSummary& b, uint64_t offset,
                                       uint64_t count) {
  std::string bytes;
  uint64_t start = 0;
  for (const ListedObject& p : ArchiveObjects(b)) {
    uint64_t end = start + p.size;
    // Example: pieces of 100 and 50 bytes, offset 90, count 20. The first piece gives bytes 90 to
    // 99, the second bytes 0 to 9, 20 bytes in all.
    if (count > 0 && end > offset && start < offset + count) {
      uint64_t first = std::max(offset, start) - start;
      uint64_t last = std::min(offset + count, end) - start - 1;
      std::string piece;
      if (!c.s3->GetObjectRange(c.bucket, p.key, first, last, piece, p.version_id))
        return std::nullopt;
      bytes += piece;
    }
    start = end;
  }
  // A piece shorter than listed, or a span past the archive's end, leaves fewer bytes than asked
  // and gives nothing. A count of 0 gives an empty string.
  if (bytes.size() != count) return std::nullopt;
  return bytes;
}

std::optional<std::vector<ZipDirectoryEntry>> RemoteZipDirectory(const Context& c,
                                                                 const BackupSummary& b) {
  uint64_t size = 0;
  for (const ListedObject& p : ArchiveObjects(b)) size += p.size;
  // An archive smaller than the tail size is read whole.
  uint64_t tail_size = std::min(size, kZipTail);
  std::optional<std::string> tail = ReadArchive(c, b, size - tail_size, tail_size);
  if (!tail) return std::nullopt;
  std::optional<ZipDirectoryPlace> place = FindZipDirectory(*tail, size);
  if (!place) return std::nullopt;
  // A directory that starts inside the tail is cut from it, with no second request. Otherwise it
  // is read on its own.
  std::optional<std::string> directory =
      place->offset >= size - tail_size
          ? tail->substr(place->offset - (size - tail_size), place->size)
          : ReadArchive(c, b, place->offset, place->size);
  if (!directory) return std::nullopt;
  return ParseZipDirectory(*directory);
}

}  // namespace kestrune::admin
