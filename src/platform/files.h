// File services. Paths are UTF-8 with "/" separators. Failures throw
// kestrune::Error with the path and the system's reason in the text, except
// where a function says it ignores them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kestrune::files {

bool FileExists(const std::string& path);  // a regular file (or a link to one)
bool FolderExists(const std::string& path);

// The file name without its folder ("a/b/c.txt" -> "c.txt").
std::string BaseName(const std::string& path);
// folder + "/" + name, with exactly one separator between them.
std::string JoinPath(const std::string& folder, const std::string& name);

std::string ReadWholeFile(const std::string& path);

// Replaces the file's contents without ever leaving it truncated: the new
// contents go to a temporary file beside it, which then takes its place.
// Fails, leaving the file as it was, when the file cannot be opened for
// writing (read-only, locked) or the new contents cannot be written.
void ReplaceFileContents(const std::string& path, const std::string& contents);

// Writes a new file or truncates an existing one.
void WriteWholeFile(const std::string& path, const std::string& contents);

// Deletes one file; failures are ignored (returns whether it was deleted).
bool DeleteFileIgnoringErrors(const std::string& path);

// True when users other than the owner may read the file.
bool OthersCanRead(const std::string& path);

// A text file opened for appending (created when missing), closed on destruction.
class AppendFile {
 public:
  explicit AppendFile(const std::string& path);  // throws
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Writes the bytes as they are; throws on failure.
  void Write(const std::string& bytes);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace kestrune::files
