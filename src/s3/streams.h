// The stream of one transfer: the source of an upload or the target of a
// download. An upload reads it from its start whatever its position.
#pragma once

#include <string>

#include "platform/files.h"
#include "transport/http_client.h"

namespace kestrune {

class TransferStream : public BodySource {
 public:
  // Adds bytes at the end (a download's target). Throws for a stream that
  // is only a source.
  virtual void Append(const std::string& bytes) = 0;
};

class MemoryStream final : public TransferStream {
 public:
  explicit MemoryStream(std::string data = "") : data_(std::move(data)) {}
  uint64_t Size() const override { return data_.size(); }
  void Rewind() override { position_ = 0; }
  size_t Read(char* buffer, size_t capacity) override;
  void Append(const std::string& bytes) override { data_ += bytes; }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
  size_t position_ = 0;
};

// A local file opened for reading with no sharing: no other program that
// asks the same way can open it until the stream is released.
class LockedFileStream final : public TransferStream {
 public:
  explicit LockedFileStream(const std::string& path)  // throws
      : file_(path, files::Sharing::kExclusive), size_(file_.Size()) {}
  uint64_t Size() const override { return size_; }
  void Rewind() override { file_.Seek(0); }
  size_t Read(char* buffer, size_t capacity) override { return file_.Read(buffer, capacity); }
  void Append(const std::string&) override;

 private:
  files::InputFile file_;
  uint64_t size_;
};

}  // namespace kestrune
