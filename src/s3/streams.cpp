#include "s3/streams.h"

#include <algorithm>

#include "platform/error.h"

namespace kestrune {

size_t MemoryStream::Read(char* buffer, size_t capacity) {
  size_t n = std::min(capacity, data_.size() - position_);
  std::copy_n(data_.data() + position_, n, buffer);
  position_ += n;
  return n;
}

void LockedFileStream::Append(const std::string&) {
  throw Error("A file opened for upload cannot take a download");
}

}  // namespace kestrune
