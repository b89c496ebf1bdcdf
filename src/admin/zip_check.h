// A ZIP archive's entries checked as its bytes stream past, once, in order:
// each entry's data against the CRC-32 and size its central directory
// gives (stored entries as they are, deflated ones inflated on the way),
// nothing written anywhere; a WinZip AES entry (an encrypted set's) against
// its authentication code, with the set's password. Pure.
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
  explicit ZipStreamCheck(std::vector<ZipDirectoryEntry> entries, std::string password = "");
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
  void AesData(std::string_view bytes);
  void EndAesEntry();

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
  // A WinZip AES entry: salt and password verifier, then the ciphertext
  // (its HMAC computed as it passes), then the 10-byte code.
  std::string password_;
  bool aes_ = false;
  uint16_t aes_inner_method_ = 0;
  std::string aes_head_;
  uint64_t cipher_left_ = 0;
  std::string aes_code_;
  struct Mac;
  std::unique_ptr<Mac> mac_;
};

}  // namespace kestrune::admin
