// A ZIP archive's entries checked as its bytes stream past, once, in order:
// each entry's data against the CRC-32 and size its central directory
// gives (stored entries as they are, deflated ones inflated on the way),
// nothing written anywhere. Pure.
//
// Threads: one object, one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "admin/zip_directory.h"

namespace kestrune::admin {

struct ZipEntryCheck {
  std::string name;
  std::string problem;  // "" when the entry held
};

class ZipStreamCheck {
 public:
  explicit ZipStreamCheck(std::vector<ZipDirectoryEntry> entries);
  ~ZipStreamCheck();
  ZipStreamCheck(const ZipStreamCheck&) = delete;
  ZipStreamCheck& operator=(const ZipStreamCheck&) = delete;

  // The archive's next bytes, from its first.
  void Feed(std::string_view bytes);
  // Every entry, in the archive's order, once the last byte was fed.
  std::vector<ZipEntryCheck> Finish();

 private:
  void StartEntry();
  void EndEntry();
  void Data(std::string_view bytes);

  std::vector<ZipDirectoryEntry> entries_;  // by offset
  std::vector<ZipEntryCheck> results_;
  size_t current_ = 0;
  uint64_t position_ = 0;  // of the next byte fed
  enum class Phase { kBefore, kHeader, kData, kDone } phase_ = Phase::kBefore;
  std::string header_;
  uint64_t data_left_ = 0;
  uint32_t crc_ = 0;
  uint64_t produced_ = 0;
  std::string problem_;
  struct Inflater;
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace kestrune::admin
