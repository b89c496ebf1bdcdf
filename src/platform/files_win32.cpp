/*
 * Implements the files interface on the Win32 API: UTF-8 paths are widened with win32::Wide, and
 * each failed call becomes an Error that carries the path and the system's message through Fail.
 * Whole-file writes go to a temporary file beside the target, which is flushed and then moved over
 * the target, so a failing producer never leaves the target half written; the temporary is deleted
 * when any step throws. HandleGuard closes handles on every exit, and its release() marks a handle
 * as already closed so the catch blocks close it exactly once. The stream classes keep their
 * handle in handle_, which Handle casts back to a HANDLE.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <algorithm>

#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/win32_text.h"

namespace kestrune::files {

namespace {

using win32::Wide;

// Never returns: the message is what, the quoted path and the system's text for err, e.g. "Cannot
// open 'a.txt': " followed by that text.
[[noreturn]] void Fail(const std::string& what, const std::string& path, DWORD err) {
  throw Error(what + " '" + path + "': " + win32::SystemMessage(err));
}

// Gives INVALID_FILE_ATTRIBUTES when the path is missing or cannot be examined; callers test for
// that before reading any bit.
DWORD Attributes(const std::string& path) {
  return ::GetFileAttributesW(Wide(path).c_str());
}

// Closes a file handle on scope exit.
class HandleGuard {
 public:
  // Takes ownership of h; INVALID_HANDLE_VALUE means there is nothing to close.
  explicit HandleGuard(HANDLE h) : h_(h) {}
  ~HandleGuard() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  // Not copyable, so two guards never close the same handle.
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  HANDLE get() const { return h_; }
  // Gives up ownership without closing: afterwards the destructor does nothing and get() returns
  // INVALID_HANDLE_VALUE, which the catch blocks below use to tell whether the handle was already
  // closed.
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE h_;
};

// Gives INVALID_HANDLE_VALUE on failure and leaves the code in GetLastError for the caller, which
// must read it before any other system call.
HANDLE Open(const std::string& path, DWORD access, DWORD share, DWORD disposition) {
  return ::CreateFileW(Wide(path).c_str(), access, share, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The stream classes hold their handle untyped; this turns it back into a HANDLE.
HANDLE Handle(void* h) {
  return static_cast<HANDLE>(h);
}

// Loops because WriteFile may write less than it was asked to. Each call gets at most 1 GiB (1u <<
// 30) so the count fits a DWORD, so a 3 GiB buffer takes at least three calls.
void WriteAll(HANDLE h, std::string_view bytes, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data() + done, chunk, &written, nullptr)) {
      Fail("Cannot write", path, ::GetLastError());
    }
    done += written;
  }
}

}  // namespace

// False both for a missing path and for a folder.
bool FileExists(const std::string& path) {
  DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool FolderExists(const std::string& path) {
  DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Resolves the path to a full path, then trims trailing separators down to three characters. "D:\"
// stays "D:\" and is a root. "C:\Users\" becomes "C:\Users" and is not. "\\server\share\" becomes
// "\\server\share", with one separator after the leading pair, and is a root; "\\server\share\dir"
// has two separators and is not.
bool IsFileSystemRoot(const std::string& path) {
  std::wstring wide = Wide(path);
  // With no buffer the call returns the length needed, terminator included; the second call
  // returns the length written, without it.
  DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return false;
  std::wstring p(n, L'\0');
  n = ::GetFullPathNameW(wide.c_str(), n, p.data(), nullptr);
  // A result no smaller than the buffer means the needed size changed between the two calls, and
  // that counts as not a root.
  if (n == 0 || n >= p.size()) return false;
  p.resize(n);
  while (p.size() > 3 && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
  if (p.size() <= 3 && p.size() >= 2 && p[1] == L':') return true;  // "C:" or "C:\"
  if (p.rfind(L"\\\\", 0) == 0) {
    // "\\server\share" is the root of a share; deeper paths are folders in it.
    size_t separators = 0;
    for (size_t i = 2; i < p.size(); ++i) separators += p[i] == L'\\' || p[i] == L'/';
    return separators <= 1;
  }
  return false;
}

std::string ReadWholeFile(const std::string& path) {
  // Write sharing lets the read go ahead while another program has the file open for writing.
  HandleGuard h(Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
  if (h.get() == INVALID_HANDLE_VALUE) Fail("Cannot open", path, ::GetLastError());
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr))
      Fail("Cannot read", path, ::GetLastError());
    // ReadFile reports end of file as success with zero bytes read.
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

namespace {

// Writes what `produce` makes beside `path`, flushes it, gives it
// `attributes` (when valid) and moves it over `path`; the temporary file is
// removed when anything fails.
void ReplaceThroughTemp(const std::string& path, const FileProducer& produce, DWORD attributes) {
  // The fixed name lies in the target's folder, so the move below stays on one volume; a leftover
  // from an earlier run is overwritten by CREATE_ALWAYS.
  std::string temp = path + ".kestrune-tmp";
  HandleGuard out(Open(temp, GENERIC_WRITE, 0, CREATE_ALWAYS));
  if (out.get() == INVALID_HANDLE_VALUE) Fail("Cannot create", temp, ::GetLastError());
  try {
    // produce may call the writer any number of times; the pieces are appended in order.
    produce([&](const std::string& piece) { WriteAll(out.get(), piece, temp); });
    // The file is flushed and closed before the move, so its data reaches the disk ahead of the
    // rename and no handle of ours stands in the way.
    if (!::FlushFileBuffers(out.get())) Fail("Cannot write", temp, ::GetLastError());
    ::CloseHandle(out.release());
    // Attributes are set only once the handle is closed; a failure to set them does not stop the
    // move.
    if (attributes != INVALID_FILE_ATTRIBUTES) ::SetFileAttributesW(Wide(temp).c_str(), attributes);
    if (!::MoveFileExW(Wide(temp).c_str(), Wide(path).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      Fail("Cannot replace", path, ::GetLastError());
    }
  } catch (...) {
    // Closing comes first because the handle shares nothing, so DeleteFileW would fail while it is
    // open; out.get() is already invalid when the failure came after the close.
    if (out.get() != INVALID_HANDLE_VALUE) ::CloseHandle(out.release());
    ::DeleteFileW(Wide(temp).c_str());
    throw;
  }
}

}  // namespace

void ReplaceFileContents(const std::string& path, const std::string& contents) {
  // Opening the original for writing first proves that it may be changed.
  {
    // OPEN_EXISTING makes a missing file fail here, before any temporary exists; a read-only file
    // fails too. The guard closes the handle at the end of the block, so the original is not held
    // during the replacement.
    HandleGuard original(Open(path, GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING));
    if (original.get() == INVALID_HANDLE_VALUE) Fail("Cannot write", path, ::GetLastError());
  }
  // The new file takes the old one's attributes (hidden, archive, ...).
  ReplaceThroughTemp(
      path, [&](const auto& write) { write(contents); }, Attributes(path));
}

// Wraps the string as a producer that writes it in one piece.
void WriteFileWhole(const std::string& path, const std::string& contents, bool owner_only) {
  WriteFileWhole(
      path, [&](const auto& write) { write(contents); }, owner_only);
}

// Access on Windows is the folder's access list: `owner_only` has nothing to set.
void WriteFileWhole(const std::string& path, const FileProducer& produce, bool) {
  // Unlike ReplaceFileContents, no attributes carry over, so the new file keeps the ones it was
  // created with.
  ReplaceThroughTemp(path, produce, INVALID_FILE_ATTRIBUTES);
}

// Builds SDDL that grants full file access (FA) to the current user, with P blocking inherited
// entries. Any failing step gives an empty string.
std::wstring OwnerOnlyAccessList() {
  // The user this process runs as, by its SID: "OW" (owner rights) would say
  // the same on Windows, but not every implementation of the API knows it.
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  HandleGuard guard(token);
  // The first GetTokenInformation call, with no buffer, only reports the size needed; size stays 0
  // if even that fails.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return L"";
  LPWSTR sid = nullptr;
  // The system allocates the string SID, and it is freed with LocalFree once it has been copied
  // into list.
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid))
    return L"";
  std::wstring list = std::wstring(L"D:P(A;;FA;;;") + sid + L")";
  ::LocalFree(sid);
  return list;
}

void WriteSecretFile(const std::string& path, const std::string& contents, Placement placement) {
  // Protected (no entry inherited from the folder), one entry: this user,
  // full control. A rename keeps a file's own list.
  std::wstring list = OwnerOnlyAccessList();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // An empty list from OwnerOnlyAccessList also ends here with an Error.
  if (list.empty() ||
      !::ConvertStringSecurityDescriptorToSecurityDescriptorW(list.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    Fail("Cannot make the access list of", path, ::GetLastError());
  }
  // Frees the descriptor on every exit, including a throw from the creation loop.
  struct Release {
    PSECURITY_DESCRIPTOR d;
    ~Release() { ::LocalFree(d); }
  } release{descriptor};
  // The descriptor is applied at creation, so the file never exists with the folder's inherited
  // access; FALSE keeps the handle from being inherited.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  std::string temp;
  HANDLE handle = INVALID_HANDLE_VALUE;
  // Each try uses a new random name with CREATE_NEW, which fails rather than open an existing
  // file. Only a name clash is retried, for at most nine tries (attempt 0 to 8); any other error
  // throws at once.
  for (int attempt = 0; handle == INVALID_HANDLE_VALUE; ++attempt) {
    temp = path + ".kestrune-secret-" + crypto::HexLower(crypto::RandomBytes(8));
    handle = ::CreateFileW(Wide(temp).c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // Read right after the call, before another call can change it.
    DWORD err = ::GetLastError();
    if (handle == INVALID_HANDLE_VALUE && (err != ERROR_FILE_EXISTS || attempt >= 8))
      Fail("Cannot create", temp, err);
  }
  HandleGuard out(handle);
  try {
    WriteAll(out.get(), contents, temp);
    if (!::FlushFileBuffers(out.get())) Fail("Cannot write", temp, ::GetLastError());
    ::CloseHandle(out.release());
    // Without MOVEFILE_REPLACE_EXISTING the move fails when path already exists, so a placement
    // other than kReplace never overwrites a file.
    DWORD flags =
        MOVEFILE_WRITE_THROUGH | (placement == Placement::kReplace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!::MoveFileExW(Wide(temp).c_str(), Wide(path).c_str(), flags)) {
      Fail(placement == Placement::kReplace ? "Cannot replace" : "Cannot create", path,
           ::GetLastError());
    }
  } catch (...) {
    // As in ReplaceThroughTemp: close the handle if it is still open, then delete the temporary.
    if (out.get() != INVALID_HANDLE_VALUE) ::CloseHandle(out.release());
    ::DeleteFileW(Wide(temp).c_str());
    throw;
  }
}

// Returns whether the delete succeeded; the error code is dropped and never thrown.
bool DeleteFileIgnoringErrors(const std::string& path) {
  return ::DeleteFileW(Wide(path).c_str()) != 0;
}

// An existing to is replaced; the message names both paths.
void RenameFile(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(Wide(from).c_str(), Wide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Fail("Cannot rename '" + from + "' to", to, ::GetLastError());
  }
}

// Creates only the last component; a missing parent or an existing folder throws.
void CreateFolder(const std::string& path) {
  if (!::CreateDirectoryW(Wide(path).c_str(), nullptr)) {
    Fail("Cannot create the folder", path, ::GetLastError());
  }
}

// Deletes only the files directly inside, ignoring failures, then the folder itself. The result is
// true when the folder is gone, whether removed here or already absent; a subfolder or a file that
// could not be deleted leaves it in place and gives false.
bool RemoveFolderAndFiles(const std::string& folder) {
  for (const FolderEntry& e : ListFolder(folder, "*")) {
    if (!e.is_folder) ::DeleteFileW(Wide(JoinPath(folder, e.name)).c_str());
  }
  return ::RemoveDirectoryW(Wide(folder).c_str()) || !FolderExists(folder);
}

void SyncFolder(const std::string&) {}

void SyncFile(const std::string& path) {
  // Flushing needs a handle that may write.
  HandleGuard h(Open(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
  if (h.get() == INVALID_HANDLE_VALUE) Fail("Cannot open", path, ::GetLastError());
  if (!::FlushFileBuffers(h.get())) Fail("Cannot write", path, ::GetLastError());
}

// Reads the size from the attribute data without opening the file.
uint64_t FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) {
    Fail("Cannot examine", path, ::GetLastError());
  }
  // The high and low halves are joined, e.g. high 1 and low 5 give 4294967301.
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Access to files on Windows is a matter of the folder's access list, which
// the installation sets up; there is no per-file mode to warn about.
bool OthersCanRead(const std::string&) {
  return false;
}

// Filters the system's matches again with MatchesMask on the long name, skips "." and "..", and
// returns the entries ordered by SortAsEnumerated. An empty folder means the current one, and any
// failure of FindFirstFileW, a missing folder included, gives an empty list.
std::vector<FolderEntry> ListFolder(const std::string& folder, const std::string& mask) {
  std::vector<FolderEntry> out;
  WIN32_FIND_DATAW data;
  HANDLE find =
      ::FindFirstFileW(Wide(JoinPath(folder.empty() ? "." : folder, mask)).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return out;
  do {
    std::string name = win32::Utf8(data.cFileName);
    // The system also matches short 8.3 names; only the long name counts here.
    if (name == "." || name == ".." || !MatchesMask(name, mask)) continue;
    FolderEntry entry;
    entry.name = name;
    entry.is_folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.is_hidden = (data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0;
    entry.is_system = (data.dwFileAttributes & FILE_ATTRIBUTE_SYSTEM) != 0;
    out.push_back(std::move(entry));
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  SortAsEnumerated(out);
  return out;
}

// FILETIME counts 100 ns ticks since 1601. Subtracting the gap to 1970 and dividing by 10,000,000
// gives Unix seconds: a count of 116444736000000000 plus 15000000 gives 1.
int64_t ModifiedTime(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) {
    Fail("Cannot examine", path, ::GetLastError());
  }
  ULARGE_INTEGER t;
  t.LowPart = data.ftLastWriteTime.dwLowDateTime;
  t.HighPart = data.ftLastWriteTime.dwHighDateTime;
  constexpr uint64_t kEpochDifference = 116444736000000000ULL;  // 1601 to 1970, in 100 ns
  return static_cast<int64_t>((t.QuadPart - kEpochDifference) / 10000000ULL);
}

void SetModifiedTime(const std::string& path, int64_t seconds) {
  // FILE_WRITE_ATTRIBUTES is the access SetFileTime needs.
  HandleGuard h(
      Open(path, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
  if (h.get() == INVALID_HANDLE_VALUE) Fail("Cannot open", path, ::GetLastError());
  constexpr uint64_t kEpochDifference = 116444736000000000ULL;  // 1601 to 1970, in 100 ns
  ULARGE_INTEGER t;
  // The inverse of ModifiedTime: 1 second becomes 10,000,000 ticks plus the epoch gap.
  t.QuadPart = static_cast<uint64_t>(seconds) * 10000000ULL + kEpochDifference;
  FILETIME written;
  written.dwLowDateTime = t.LowPart;
  written.dwHighDateTime = t.HighPart;
  // Creation and access times are passed as null and stay as they were.
  if (!::SetFileTime(h.get(), nullptr, nullptr, &written))
    Fail("Cannot set the time of", path, ::GetLastError());
}

// Fills size, the modification time in nanoseconds since 1970, and whether another handle holds
// the file for writing.
FileLook LookAtFile(const std::string& path) {
  FileLook look;
  // Read-only sharing: it opens only while nobody holds the file for writing.
  HANDLE handle = Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    // Only a sharing violation means a writer; any other failure, such as a missing file, throws.
    if (err != ERROR_SHARING_VIOLATION) Fail("Cannot open", path, err);
    look.held_by_writer = true;
    // Still worth a look: its size and time tell whether it still grows.
    handle = Open(path, FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    // Asking only for attributes, with full sharing, succeeds even beside a writer.
    if (handle == INVALID_HANDLE_VALUE) Fail("Cannot open", path, ::GetLastError());
  }
  HandleGuard h(handle);
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info)) Fail("Cannot examine", path, ::GetLastError());
  look.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  ULARGE_INTEGER t;
  t.LowPart = info.ftLastWriteTime.dwLowDateTime;
  t.HighPart = info.ftLastWriteTime.dwHighDateTime;
  constexpr uint64_t kEpochDifference = 116444736000000000ULL;  // 1601 to 1970, in 100 ns
  // Ticks of 100 ns since 1970, times 100, give nanoseconds.
  look.modified_ns = static_cast<int64_t>(t.QuadPart - kEpochDifference) * 100;
  return look;
}

// Reports the bytes available to this user on the volume that holds path, which can be less than
// the volume's total free space.
uint64_t FreeSpace(const std::string& path) {
  ULARGE_INTEGER available;
  if (!::GetDiskFreeSpaceExW(Wide(path).c_str(), &available, nullptr, nullptr)) {
    Fail("Cannot examine", path, ::GetLastError());
  }
  return available.QuadPart;
}

// kExclusive shares nothing, so the open fails while any other handle is open, and later openers
// fail while this one is. Otherwise readers and writers may coexist. A sharing violation gets its
// own message.
InputFile::InputFile(const std::string& path, Sharing sharing) : path_(path) {
  DWORD share = sharing == Sharing::kExclusive ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE h = Open(path, GENERIC_READ, share, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    if (err == ERROR_SHARING_VIOLATION) throw Error("'" + path + "' is in use by another program");
    Fail("Cannot open", path, err);
  }
  handle_ = h;
}

// The constructor either stores a valid handle or throws, so the handle is closed without a check.
InputFile::~InputFile() {
  ::CloseHandle(Handle(handle_));
}

// Asks the open handle, so the size follows a file that another writer is growing.
uint64_t InputFile::Size() const {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(Handle(handle_), &size)) Fail("Cannot examine", path_, ::GetLastError());
  return static_cast<uint64_t>(size.QuadPart);
}

// Makes one ReadFile call of at most 1 GiB; it may return fewer bytes than capacity, and 0 at end
// of file.
size_t InputFile::Read(char* buffer, size_t capacity) {
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(capacity, 1u << 30));
  if (!::ReadFile(Handle(handle_), buffer, want, &n, nullptr))
    Fail("Cannot read", path_, ::GetLastError());
  return n;
}

// The offset is absolute, counted from the start of the file.
void InputFile::Seek(uint64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(Handle(handle_), to, nullptr, FILE_BEGIN)) {
    Fail("Cannot seek in", path_, ::GetLastError());
  }
}

// CREATE_ALWAYS creates the file or truncates an existing one; others may read it meanwhile.
OutputFile::OutputFile(const std::string& path) : path_(path) {
  HANDLE h = Open(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) Fail("Cannot create", path, ::GetLastError());
  handle_ = h;
}

// Close sets handle_ to null, so a closed file is not closed again; errors here are ignored.
OutputFile::~OutputFile() {
  if (handle_ != nullptr) ::CloseHandle(Handle(handle_));
}

void OutputFile::Write(const char* data, size_t length) {
  WriteAll(Handle(handle_), std::string_view(data, length), path_);
}

void OutputFile::Sync() {
  if (!::FlushFileBuffers(Handle(handle_))) Fail("Cannot write", path_, ::GetLastError());
}

// handle_ is cleared before CloseHandle, so a failed close leaves nothing for the destructor, and
// a second Close does nothing.
void OutputFile::Close() {
  HANDLE h = Handle(handle_);
  handle_ = nullptr;
  if (h != nullptr && !::CloseHandle(h)) Fail("Cannot write", path_, ::GetLastError());
}

// FILE_APPEND_DATA without plain write access makes every write land at the current end of the
// file, even with other appenders sharing it; OPEN_ALWAYS creates a missing file.
AppendFile::AppendFile(const std::string& path) : path_(path) {
  HANDLE h = Open(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) Fail("Cannot open", path, ::GetLastError());
  handle_ = h;
}

AppendFile::~AppendFile() {
  if (handle_ != nullptr) ::CloseHandle(Handle(handle_));
}

void AppendFile::Write(const std::string& bytes) {
  WriteAll(Handle(handle_), bytes, path_);
}

void AppendFile::Sync() {
  if (!::FlushFileBuffers(Handle(handle_))) Fail("Cannot write", path_, ::GetLastError());
}

// Returns null when another holder has the file open; any other failure throws. A missing file is
// created, and the file remains after the lock is dropped.
std::unique_ptr<LockFile> LockFile::TryAcquire(const std::string& path) {
  // No sharing at all: a second opener fails until this handle closes, which
  // the system does when the process ends. Not inheritable by children.
  HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) return nullptr;
    Fail("Cannot open", path, err);
  }
  std::unique_ptr<LockFile> lock(new LockFile());
  lock->handle_ = h;
  return lock;
}

LockFile::~LockFile() {
  if (handle_ != nullptr) ::CloseHandle(Handle(handle_));
}

}  // namespace kestrune::files
