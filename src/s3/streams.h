// The stream of one transfer: the source of an upload or the target of a
// download. An upload reads it from its start whatever its position.
#pragma once

#include <string>

#include <memory>
#include <optional>

#include "platform/crypto.h"
#include "platform/files.h"
#include "transport/http_client.h"

namespace kestrune {

class TransferStream : public BodySource {
 public:
  // Adds bytes at the end (a download's target). Throws for a stream that
  // is only a source.
  virtual void Append(const std::string& bytes) = 0;
  // A target that takes a download as it arrives, in pieces, rather than
  // whole once it succeeded (so a download never sits in memory). It then
  // holds what arrived even when the download fails.
  virtual bool StreamsDownload() const { return false; }
  // Forgets what a streamed download appended (before it is sent again).
  virtual void DiscardDownload() {}

  // The body's digests, when the caller has them already (computed while
  // something else went on): the upload then makes no pass of its own.
  // They must be those of the stream's bytes; the service checks them.
  void SetKnownDigests(crypto::FileDigests digests) { known_ = std::move(digests); }
  const crypto::FileDigests* KnownDigests() const { return known_ ? &*known_ : nullptr; }

 private:
  std::optional<crypto::FileDigests> known_;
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

// A file that a download is written into as it arrives (created, or
// emptied), with the MD5 of what it holds.
class FileTargetStream final : public TransferStream {
 public:
  explicit FileTargetStream(std::string path);  // throws
  uint64_t Size() const override { return written_; }
  void Rewind() override {}
  size_t Read(char*, size_t) override;  // throws: only a target
  void Append(const std::string& bytes) override;  // throws
  bool StreamsDownload() const override { return true; }
  void DiscardDownload() override;
  // Closes the file; the hex MD5 of what was written. Not flushed to
  // stable storage: a download is a working copy, checked again (size and
  // MD5 where one is known) before a later restore takes it.
  std::string Finish();
  // Why the last write failed (the system's words and the path: a full
  // disk); empty when none did. A download that stopped for it says so.
  const std::string& WriteError() const { return write_error_; }

 private:
  std::string path_;
  std::string write_error_;
  std::unique_ptr<files::OutputFile> file_;
  std::unique_ptr<crypto::Digest> md5_;
  uint64_t written_ = 0;
};

}  // namespace kestrune
