// The zip engine: a ZIP archive (PKWARE APPNOTE) opened for adding files,
// entries stored without compression, named by the bare file name, Zip64
// where sizes need it; the reader also opens WinZip AES entries with a
// password. Failures throw kestrune::Error.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct zip;

namespace kestrune {

class ZipArchive {
 public:
  // Opens the archive, extending it when it exists, creating it otherwise.
  explicit ZipArchive(const std::string& path);
  // Discards uncommitted changes.
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Adds the file under its bare name; an entry of that name already in the
  // archive is replaced only when the file on disk is newer. Returns whether
  // the entry was added or replaced.
  bool AddOrUpdate(const std::string& file_path);
  // Writes the archive to disk, once for everything added.
  void Commit();

 private:
  std::string path_;
  zip* archive_ = nullptr;
};

// A ZIP archive opened for reading, its consistency checked: its entries,
// each extracted with its CRC checked. The archive is one file, or the
// bytes of several files in order (the parts it was cut into), read where
// they lie: no joined copy is made.
class ZipReader {
 public:
  explicit ZipReader(const std::string& path);                // throws
  explicit ZipReader(const std::vector<std::string>& parts);  // throws
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // The password of encrypted entries (a set's, from its key file).
  void SetPassword(const std::string& password);

  std::vector<std::string> EntryNames() const;
  // Entry `index`'s uncompressed size and modification time (seconds since
  // 1970, from the archive's local time). Throws.
  uint64_t EntrySize(size_t index) const;
  int64_t EntryTime(size_t index) const;
  // Writes entry `index` to `target` (created or replaced). Throws when it
  // cannot, or when its data does not match its CRC.
  void Extract(size_t index, const std::string& target);
  // Reads entry `index` through and checks its CRC, writing nothing. Throws.
  void Check(size_t index);

 private:
  // Reads entry `index` through, handing each block to `sink` (which may be
  // empty); throws as Extract does.
  void ReadEntry(size_t index, const std::function<void(const char*, size_t)>& sink);

  std::string path_;  // as errors name the archive
  zip* archive_ = nullptr;
};

}  // namespace kestrune
