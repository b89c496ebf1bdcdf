/*
 * Implements reading, appending and restarting for the transfer streams. FileTargetStream keeps
 * its MD5 digest and byte count in step with every write that succeeds.
 */
#include "s3/streams.h"

#include <algorithm>

#include "platform/error.h"

namespace kestrune {

size_t MemoryStream::Read(char* buffer, size_t capacity) {
  // Once position_ reaches the size, n is 0, and that zero return marks the end of the data.
  size_t n = std::min(capacity, data_.size() - position_);
  std::copy_n(data_.data() + position_, n, buffer);
  position_ += n;
  return n;
}

void LockedFileStream::Append(const std::string&) {
  throw Error("A file opened for upload cannot take a download");
}

FileTargetStream::FileTargetStream(std::string path) : path_(std::move(path)) { DiscardDownload(); }

size_t FileTargetStream::Read(char*, size_t) {
  throw Error("A file opened for a download cannot be uploaded");
}

void FileTargetStream::Append(const std::string& bytes) {
  try {
    file_->Write(bytes.data(), bytes.size());
  } catch (const std::exception& e) {
    // Keeps the system's text for WriteError and rethrows so the download stops. The digest and
    // the count leave out the bytes that failed to write.
    write_error_ = e.what();
    throw;
  }
  md5_->Update(bytes);
  written_ += bytes.size();
}

// Releases the old file before creating it anew (empty), and restarts the digest and the count, so
// a download sent again starts from nothing.
void FileTargetStream::DiscardDownload() {
  write_error_.clear();
  file_.reset();
  file_ = std::make_unique<files::OutputFile>(path_);
  md5_ = std::make_unique<crypto::Digest>(crypto::Digest::Kind::kMd5);
  written_ = 0;
}

std::string FileTargetStream::Finish() {
  file_->Close();
  return crypto::HexLower(md5_->Final());
}

}  // namespace kestrune
