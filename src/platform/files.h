// File services. Paths are UTF-8 with "/" separators (Windows also takes
// "\"). Failures throw kestrune::Error with the path and the system's reason
// in the text, except where a function says it ignores them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::files {

bool FileExists(const std::string& path);  // a regular file (or a link to one)
bool FolderExists(const std::string& path);
// Whether `path` names the root of a file system ("/", "C:\", "\\server\share").
bool IsFileSystemRoot(const std::string& path);

// The file name without its folder ("a/b/c.txt" -> "c.txt").
std::string BaseName(const std::string& path);
// Whether `name` can only ever name a file directly inside a folder, on
// every system the program runs on: not empty; no control character and
// none of / \ : < > " | ? *; not "." or ".."; no trailing dot or blank; not
// a name Windows keeps for a device (CON, NUL, COM1, ..., also with an
// extension). Names from outside (a bucket's keys) become local names only
// through it.
bool IsPlainFileName(std::string_view name);
// folder + separator + name, with exactly one separator between them; the
// separator is "/", on Windows "\" (as the system writes its paths).
std::string JoinPath(const std::string& folder, const std::string& name);

std::string ReadWholeFile(const std::string& path);

// Replaces the file's contents without ever leaving it truncated: the new
// contents go to a temporary file beside it, flushed to stable storage,
// which then takes its place; the folder is flushed after the rename. A
// symbolic link is followed: its target is replaced and the link stays.
// Fails, leaving the file as it was, when the file cannot be opened for
// writing (read-only, locked) or the new contents cannot be written.
void ReplaceFileContents(const std::string& path, const std::string& contents);

// Writes `contents` as the whole of `path`, created or replaced: written
// beside it first (`path` + ".kestrune-tmp"), flushed, then renamed into
// place, so that a reader sees the old file or the new one, never half of
// one. With `owner_only` only the owner may read the new file (POSIX). Throws.
void WriteFileWhole(const std::string& path, const std::string& contents, bool owner_only = false);
// The same, for contents made a piece at a time (too large to hold whole):
// `produce` is handed a function that appends a piece to the new file.
using FileProducer = std::function<void(const std::function<void(const std::string&)>& write)>;
void WriteFileWhole(const std::string& path, const FileProducer& produce, bool owner_only = false);

// Writes a file that holds a secret (a private key, credentials): under a
// random name beside `path`, created exclusively and never through a link,
// readable by its owner alone from its first byte (POSIX: mode 0600;
// Windows: a protected access list with one entry, this user's),
// flushed, then put in place. kNew puts it only where no file, folder or
// link is, decided atomically (an existing `path` is a refusal, and nothing
// is replaced); kReplace renames it over `path` (a symbolic link's target on
// POSIX). The temporary file is removed when anything fails. Throws.
enum class Placement { kNew, kReplace };
void WriteSecretFile(const std::string& path, const std::string& contents, Placement placement);

// Deletes one file; failures are ignored (returns whether it was deleted).
bool DeleteFileIgnoringErrors(const std::string& path);

// Renames `from` to `to` within one file system, replacing `to` when it
// exists. The rename itself is atomic: a crash leaves one name or the other.
void RenameFile(const std::string& from, const std::string& to);
// Creates a folder whose parent exists. Throws, also when it exists already.
void CreateFolder(const std::string& path);
// Removes the files directly inside `folder`, then the folder itself;
// failures are ignored. True when the folder is gone.
bool RemoveFolderAndFiles(const std::string& folder);
// The files under `folder` and its subfolders, as paths relative to it
// with "/" between their parts; a folder that cannot be read has none.
std::vector<std::string> ListTree(const std::string& folder);
// Creates `path` and every missing folder above it. Throws.
void CreateFolders(const std::string& path);
// Removes `folder` with everything under it; failures are ignored. True
// when the folder is gone.
bool RemoveTree(const std::string& folder);
// Writes the entries of a folder (files created, renamed or removed in it)
// to stable storage, so that they survive a power cut. On Windows the file
// system journals them itself and renames are written through: nothing to do.
void SyncFolder(const std::string& folder);
// Makes the contents of an existing file reach stable storage. Throws.
void SyncFile(const std::string& path);
// The size of a file in bytes. Throws when it cannot be examined.
uint64_t FileSize(const std::string& path);

// True when users other than the owner may read the file.
bool OthersCanRead(const std::string& path);

// One entry of a folder. On POSIX systems there are no system files and a
// name that starts with "." is a hidden one; on Windows hidden and system
// files are the ones with those attributes.
struct FolderEntry {
  std::string name;
  bool is_folder = false;
  bool is_hidden = false;
  bool is_system = false;
};

// A file-search mask: "*" any run of characters, "?" exactly one, letters
// matched ignoring ASCII case.
bool MatchesMask(const std::string& name, const std::string& mask);

// The entries of `folder` whose names match `mask`, ordered by name ignoring
// case, as the file system of the target systems enumerates them. A folder
// that does not exist or cannot be read has no entries.
std::vector<FolderEntry> ListFolder(const std::string& folder, const std::string& mask);
// Orders entries by name ignoring case (the order ListFolder gives).
void SortAsEnumerated(std::vector<FolderEntry>& entries);

// Last modification time in seconds since the epoch; throws when missing.
int64_t ModifiedTime(const std::string& path);
// Sets it. Throws.
void SetModifiedTime(const std::string& path, int64_t seconds);

// What tells whether a file is still being written, at one instant.
struct FileLook {
  uint64_t size = 0;
  int64_t modified_ns = 0;  // last modification, nanoseconds since 1970
  // Windows: another program holds the file open in a way that refuses a
  // reader who lets nobody else write (a writer, as a rule). POSIX cannot
  // tell cheaply and always says false.
  bool held_by_writer = false;
  // Same size and time: nothing was written between two looks.
  bool SameContents(const FileLook& other) const {
    return size == other.size && modified_ns == other.modified_ns;
  }
};
// Looks at a file; on Windows through a handle of its own, since the
// folder's entry may lag behind a writer. Throws when it cannot be examined.
FileLook LookAtFile(const std::string& path);
// The bytes free for this user on the file system that holds `path` (an
// existing file or folder). Throws.
uint64_t FreeSpace(const std::string& path);

// Whether other programs may open a file while it is open here.
enum class Sharing { kShared, kExclusive };

// A file opened for reading, closed on destruction. kExclusive keeps every
// other program that asks for the file the same way out until it is closed
// (an advisory lock), and fails when another one holds it.
class InputFile {
 public:
  explicit InputFile(const std::string& path, Sharing sharing = Sharing::kShared);  // throws
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  uint64_t Size() const;
  // Reads up to `capacity` bytes; 0 at the end. Throws on failure.
  size_t Read(char* buffer, size_t capacity);
  // Moves to an absolute position; throws on failure.
  void Seek(uint64_t offset);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
#ifdef _WIN32
  void* handle_ = nullptr;  // a HANDLE
#else
  int fd_ = -1;
#endif
};

// A file created (or truncated) for writing. Close() reports a failed final
// write; the destructor closes quietly when Close() was not called.
class OutputFile {
 public:
  explicit OutputFile(const std::string& path);  // throws
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void Write(const char* data, size_t length);  // throws
  // Writes what was written so far to stable storage. Throws.
  void Sync();
  void Close();  // throws

 private:
  std::string path_;
#ifdef _WIN32
  void* handle_ = nullptr;  // a HANDLE
#else
  int fd_ = -1;
#endif
};

// A text file opened for appending (created when missing), closed on destruction.
class AppendFile {
 public:
  explicit AppendFile(const std::string& path);  // throws
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Writes the bytes as they are; throws on failure.
  void Write(const std::string& bytes);
  // Writes what was appended so far to stable storage. Throws.
  void Sync();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
#ifdef _WIN32
  void* handle_ = nullptr;  // a HANDLE
#else
  int fd_ = -1;
#endif
};

// An exclusive hold on a lock file, kept while the object lives. The system
// releases it when the process ends, however it ends, and programs that the
// process starts do not inherit it.
class LockFile {
 public:
  // Creates the file when missing. Returns nothing when another process
  // holds it; throws when it cannot be opened at all.
  static std::unique_ptr<LockFile> TryAcquire(const std::string& path);
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

 private:
  LockFile() = default;
#ifdef _WIN32
  void* handle_ = nullptr;  // a HANDLE opened without sharing
#else
  int fd_ = -1;  // holds flock(LOCK_EX)
#endif
};

}  // namespace kestrune::files
