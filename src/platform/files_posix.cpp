#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/error.h"
#include "platform/files.h"

namespace kestrune::files {

namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
  throw Error(what + " '" + path + "': " + std::strerror(err));
}

// Closes a descriptor on scope exit.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

void WriteAll(int fd, const std::string& bytes, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("Cannot write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FolderExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string ReadWholeFile(const std::string& path) {
  FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) Fail("Cannot open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("Cannot read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void ReplaceFileContents(const std::string& path, const std::string& contents) {
  // Opening the original for writing first proves that it may be changed.
  FdGuard original(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (original.get() < 0) Fail("Cannot write", path, errno);
  struct stat st{};
  if (::fstat(original.get(), &st) != 0) Fail("Cannot examine", path, errno);

  std::string temp = path + ".kestrune-tmp";
  FdGuard out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) Fail("Cannot create", temp, errno);
  try {
    WriteAll(out.get(), contents, temp);
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) Fail("Cannot set the mode of", temp, errno);
    if (::fsync(out.get()) != 0) Fail("Cannot write", temp, errno);
    if (::close(out.release()) != 0) Fail("Cannot write", temp, errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) Fail("Cannot replace", path, errno);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

void WriteWholeFile(const std::string& path, const std::string& contents) {
  FdGuard fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) Fail("Cannot create", path, errno);
  WriteAll(fd.get(), contents, path);
  if (::close(fd.release()) != 0) Fail("Cannot write", path, errno);
}

bool DeleteFileIgnoringErrors(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool OthersCanRead(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

AppendFile::AppendFile(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) Fail("Cannot open", path, errno);
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

void AppendFile::Write(const std::string& bytes) { WriteAll(fd_, bytes, path_); }

}  // namespace kestrune::files
