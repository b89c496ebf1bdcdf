/*
 * Implements the file services with POSIX calls. Every failure goes through Fail, which throws
 * Error with the operation, the path and strerror's text. Descriptors are held by FdGuard so that
 * an early throw closes them, and every open sets close-on-exec. Whole-file writes share
 * ReplaceThroughTemp: a temporary file beside the target is written, synced and renamed into
 * place, then the folder is synced; secret files follow the same steps with an unguessable name
 * and exclusive creation. InputFile, OutputFile, AppendFile and LockFile each own one descriptor
 * for their lifetime.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/text.h"

namespace kestrune::files {

namespace {

// err is taken as a value, so a caller can save errno before a later call such as close overwrites
// it.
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
  // release hands the descriptor over and disarms the guard, so a caller that closes it itself (to
  // check close's result) or stores it elsewhere does not get it closed twice.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// write may accept fewer bytes than asked. The loop continues from where it stopped and retries a
// call that a signal interrupted.
void WriteAll(int fd, std::string_view bytes, const std::string& path) {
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
  struct stat st {};
  // stat follows links, so a link to a regular file counts and a dangling link does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FolderExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFileSystemRoot(const std::string& path) {
  // realpath resolves links and "..", so "/tmp/.." or a link to "/" also counts as the root; a
  // path that cannot be resolved is not a root.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real != nullptr && std::string(real.get()) == "/";
}

std::string ReadWholeFile(const std::string& path) {
  FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) Fail("Cannot open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    // Reads in 64 KiB pieces until read returns 0, retrying on EINTR.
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

namespace {

// Writes what `produce` makes beside `path` (created with `create_mode`),
// flushes it, gives it `mode` and renames it over `path`; the temporary file
// is removed when anything fails. The new name is flushed too, to survive a
// power cut.
void ReplaceThroughTemp(const std::string& path, const FileProducer& produce, mode_t create_mode,
                        mode_t mode) {
  // The temporary file sits in the same folder as path, so the rename stays within one file system
  // and is atomic.
  std::string temp = path + ".kestrune-tmp";
  // O_TRUNC empties a temporary file that a failed run left behind.
  FdGuard out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, create_mode));
  if (out.get() < 0) Fail("Cannot create", temp, errno);
  try {
    produce([&](const std::string& piece) { WriteAll(out.get(), piece, temp); });
    // The mode is set explicitly because the creation mode is narrowed by the umask and does not
    // apply to a temporary file that already existed.
    if (::fchmod(out.get(), mode) != 0) Fail("Cannot set the mode of", temp, errno);
    if (::fsync(out.get()) != 0) Fail("Cannot write", temp, errno);
    // close is checked because some file systems report a write failure only at close. release
    // first keeps FdGuard from closing the descriptor again.
    if (::close(out.release()) != 0) Fail("Cannot write", temp, errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) Fail("Cannot replace", path, errno);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  // Keeps everything up to and including the last slash: "dir/f" gives "dir/", and "f" gives "",
  // which means the current folder.
  std::string folder = path.substr(0, path.find_last_of('/') + 1);
  SyncFolder(folder.empty() ? "." : folder);
}

}  // namespace

void ReplaceFileContents(const std::string& link_or_file, const std::string& contents) {
  // A symbolic link keeps pointing where it did: its target is replaced.
  std::string path = link_or_file;
  // realpath fails for a missing file; the given path is then used, and the open below reports the
  // failure.
  if (std::unique_ptr<char, decltype(&std::free)> real(::realpath(link_or_file.c_str(), nullptr),
                                                       &std::free);
      real != nullptr) {
    path = real.get();
  }
  // Opening the original for writing first proves that it may be changed.
  FdGuard original(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (original.get() < 0) Fail("Cannot write", path, errno);
  struct stat st {};
  // The original's permission bits are kept for the new file, including setuid, setgid and sticky
  // (the 07777 mask).
  if (::fstat(original.get(), &st) != 0) Fail("Cannot examine", path, errno);

  // Made owner-only, then given the original's mode once written.
  ReplaceThroughTemp(
      path, [&](const auto& write) { write(contents); }, 0600, st.st_mode & 07777);
}

void WriteFileWhole(const std::string& path, const std::string& contents, bool owner_only) {
  WriteFileWhole(
      path, [&](const auto& write) { write(contents); }, owner_only);
}

void WriteFileWhole(const std::string& path, const FileProducer& produce, bool owner_only) {
  // The creation mode and the final mode are the same, 0600 or 0644; the umask may narrow it at
  // creation, but fchmod then sets it exactly.
  mode_t mode = owner_only ? 0600 : 0644;
  ReplaceThroughTemp(path, produce, mode, mode);
}

void WriteSecretFile(const std::string& path, const std::string& contents, Placement placement) {
  std::string target = path;
  // Only a replacement follows a link to its target. With kNew the path is used as given, so an
  // existing link there is a refusal.
  if (placement == Placement::kReplace) {
    if (std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                         &std::free);
        real != nullptr) {
      target = real.get();
    }
  }
  // A name nobody can guess, made only where nothing is, never through a
  // link: a planted link can neither receive the secret nor block the write.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    // Eight random bytes give sixteen hex characters. On a name clash a new name is drawn, for
    // nine attempts in all, after which creation fails.
    temp = target + ".kestrune-secret-" + crypto::HexLower(crypto::RandomBytes(8));
    // O_EXCL together with O_NOFOLLOW refuses any existing name, a link included, so the file is
    // always newly made by this call.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt >= 8)) Fail("Cannot create", temp, errno);
  }
  FdGuard out(fd);
  try {
    // fchmod sets exactly 0600, since the umask may have removed owner bits at creation.
    if (::fchmod(out.get(), 0600) != 0) Fail("Cannot set the mode of", temp, errno);
    WriteAll(out.get(), contents, temp);
    if (::fsync(out.get()) != 0) Fail("Cannot write", temp, errno);
    if (::close(out.release()) != 0) Fail("Cannot write", temp, errno);
    // kReplace renames over whatever is at target. kNew uses RENAME_NOREPLACE, which fails with
    // EEXIST when anything is already there.
    if (placement == Placement::kReplace) {
      if (::rename(temp.c_str(), target.c_str()) != 0) Fail("Cannot replace", target, errno);
    } else if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) !=
               0) {
      // A file system without it: a hard link is made only where nothing is, too.
      if (errno != EINVAL && errno != ENOSYS) Fail("Cannot create", target, errno);
      // link likewise fails with EEXIST where a name exists. On success the temporary name is then
      // removed, leaving only target.
      if (::link(temp.c_str(), target.c_str()) != 0) Fail("Cannot create", target, errno);
      ::unlink(temp.c_str());
    }
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  std::string folder = target.substr(0, target.find_last_of('/') + 1);
  SyncFolder(folder.empty() ? "." : folder);
}

bool DeleteFileIgnoringErrors(const std::string& path) {
  // Returns false on any failure, a missing file included.
  return ::unlink(path.c_str()) == 0;
}

void RenameFile(const std::string& from, const std::string& to) {
  // rename replaces to atomically but fails across file systems.
  if (::rename(from.c_str(), to.c_str()) != 0) Fail("Cannot rename '" + from + "' to", to, errno);
}

void CreateFolder(const std::string& path) {
  // The umask narrows 0755. An existing folder fails with EEXIST.
  if (::mkdir(path.c_str(), 0755) != 0) Fail("Cannot create the folder", path, errno);
}

bool RemoveFolderAndFiles(const std::string& folder) {
  for (const FolderEntry& e : ListFolder(folder, "*")) {
    // Only files are unlinked, and their results are ignored; rmdir then fails while a subfolder
    // remains.
    if (!e.is_folder) ::unlink(JoinPath(folder, e.name).c_str());
  }
  // A folder that was already gone counts as removed.
  return ::rmdir(folder.c_str()) == 0 || errno == ENOENT;
}

void SyncFolder(const std::string& folder) {
  // O_DIRECTORY makes the open fail for a path that is not a folder.
  FdGuard fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) Fail("Cannot open the folder", folder, errno);
  if (::fsync(fd.get()) != 0) Fail("Cannot write the folder", folder, errno);
}

void SyncFile(const std::string& path) {
  // A read-only descriptor is enough for fsync.
  FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) Fail("Cannot open", path, errno);
  if (::fsync(fd.get()) != 0) Fail("Cannot write", path, errno);
}

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) Fail("Cannot examine", path, errno);
  return static_cast<uint64_t>(st.st_size);
}

bool OthersCanRead(const std::string& path) {
  struct stat st {};
  // Only the group and other read bits are checked. A file that cannot be examined counts as not
  // readable by others.
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

std::vector<FolderEntry> ListFolder(const std::string& folder, const std::string& mask) {
  std::vector<FolderEntry> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.empty() ? "." : folder.c_str()),
                                          ::closedir);
  if (!dir) return out;
  // readdir returns names in no fixed order; SortAsEnumerated below puts them in the case-ignoring
  // order.
  while (dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || !MatchesMask(name, mask)) continue;
    FolderEntry entry;
    entry.name = name;
    // is_system stays false here, and any name starting with a dot is hidden.
    entry.is_hidden = name[0] == '.';
    // FolderExists follows links, so a link to a folder is listed as a folder, and ListTree
    // descends into it.
    entry.is_folder = FolderExists(JoinPath(folder, name));
    out.push_back(std::move(entry));
  }
  SortAsEnumerated(out);
  return out;
}

int64_t ModifiedTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) Fail("Cannot examine", path, errno);
  return static_cast<int64_t>(st.st_mtime);
}

void SetModifiedTime(const std::string& path, int64_t seconds) {
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // the access time stays
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = 0;
  // Flags 0 follow a link, so the link's target gets the new time.
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    Fail("Cannot set the time of", path, errno);
}

FileLook LookAtFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) Fail("Cannot examine", path, errno);
  FileLook look;
  look.size = static_cast<uint64_t>(st.st_size);
  // Seconds and nanoseconds combine into one count: 1 s and 500000000 ns give 1500000000.
  look.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return look;
}

uint64_t FreeSpace(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) Fail("Cannot examine", path, errno);
  // f_bavail counts the blocks free to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 bytes give 4096000.
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

InputFile::InputFile(const std::string& path, Sharing sharing) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) Fail("Cannot open", path, errno);
  // With LOCK_NB, flock fails at once instead of waiting when another open of the file holds the
  // lock.
  if (sharing == Sharing::kExclusive && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // errno is saved before close can change it.
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    // EWOULDBLOCK means another holder has the lock and is reported as in use; any other error
    // goes through Fail.
    if (err == EWOULDBLOCK) throw Error("'" + path + "' is in use by another program");
    Fail("Cannot lock", path, err);
  }
}

// The constructor throws on every failure, so a constructed object always holds an open
// descriptor.
InputFile::~InputFile() {
  ::close(fd_);
}

uint64_t InputFile::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) Fail("Cannot examine", path_, errno);
  return static_cast<uint64_t>(st.st_size);
}

size_t InputFile::Read(char* buffer, size_t capacity) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, capacity);
    // 0 means end of file. A short read is returned as it is, so callers loop.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) Fail("Cannot read", path_, errno);
  }
}

void InputFile::Seek(uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) Fail("Cannot seek in", path_, errno);
}

OutputFile::OutputFile(const std::string& path) : path_(path) {
  // An existing file is truncated to zero at once, before anything is written.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) Fail("Cannot create", path, errno);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputFile::Write(const char* data, size_t length) {
  WriteAll(fd_, std::string_view(data, length), path_);
}

void OutputFile::Sync() {
  if (::fsync(fd_) != 0) Fail("Cannot write", path_, errno);
}

void OutputFile::Close() {
  // fd_ is cleared before close, so the destructor does not close the descriptor again, even when
  // close fails and throws.
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) Fail("Cannot write", path_, errno);
}

AppendFile::AppendFile(const std::string& path) : path_(path) {
  // O_APPEND moves to the end before each write, so pieces from several writers do not overwrite
  // one another.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) Fail("Cannot open", path, errno);
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

void AppendFile::Write(const std::string& bytes) {
  WriteAll(fd_, bytes, path_);
}

void AppendFile::Sync() {
  if (::fsync(fd_) != 0) Fail("Cannot write", path_, errno);
}

std::unique_ptr<LockFile> LockFile::TryAcquire(const std::string& path) {
  // Close-on-exec: a packer started during the run must not keep the lock
  // alive after the program itself has gone.
  FdGuard fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) Fail("Cannot open", path, errno);
  // The lock belongs to the open file description, so another TryAcquire in the same process,
  // which opens the file anew, also gets nullptr.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return nullptr;
    Fail("Cannot lock", path, errno);
  }
  std::unique_ptr<LockFile> lock(new LockFile());
  // Ownership of the descriptor moves into the LockFile; closing it in the destructor releases the
  // lock.
  lock->fd_ = fd.release();
  return lock;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kestrune::files
