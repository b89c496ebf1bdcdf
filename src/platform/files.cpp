// The parts of the file services that are the same on every system.
#include "platform/files.h"

#include <algorithm>

#include "platform/text.h"

namespace kestrune::files {

namespace {

#ifdef _WIN32
// On Windows both separators split a path and a backslash joins one; on POSIX the slash alone does
// both.
constexpr char kSeparators[] = "/\\";
constexpr char kSeparator = '\\';
#else
constexpr char kSeparators[] = "/";
constexpr char kSeparator = '/';
#endif

}  // namespace

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of(kSeparators);
  // With no separator the whole string is the name; a trailing separator gives an empty name
  // ("a/b/" gives "").
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  // A folder that already ends in a separator gets none added: "/" and "x" give "/x".
  if (std::string_view(kSeparators).find(folder.back()) != std::string_view::npos) {
    return folder + name;
  }
  return folder + kSeparator + name;
}

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.back() == '.' || name.back() == ' ')
    return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F ||
        std::string_view("/\\:<>\"|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  // Windows opens a device for these, whatever follows a dot.
  std::string stem = text::ToUpperAscii(std::string(name.substr(0, name.find('.'))));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  // The stem is the part before the first dot, upper-cased with trailing blanks removed, so
  // "nul.txt" and "Con .log" are both refused.
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (stem == device) return false;
  }
  // COM0 to COM9 and LPT0 to LPT9 are refused; "COM10" has five characters and passes.
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
      stem[3] <= '9') {
    return false;
  }
  return true;
}

bool MatchesMask(const std::string& name, const std::string& mask) {
  // Iterative glob with one backtracking point for the last "*".
  auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
  // star is the index of the last "*" seen, and resume is how far into the name that star
  // currently reaches. On a mismatch the star takes one more character and matching restarts after
  // it. Example: for "ab.txt" against "*.txt", the star first matches nothing and fails at 'a',
  // then grows until resume is 2, and ".txt" matches the rest.
  size_t n = 0, m = 0, star = std::string::npos, resume = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || up(mask[m]) == up(name[n]))) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      star = m++;
      resume = n;
    } else if (star != std::string::npos) {
      m = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  // Trailing stars match the empty rest, so "abc" matches "abc*"; any other mask character still
  // left means no match.
  return m == mask.size();
}

void SortAsEnumerated(std::vector<FolderEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) {
    std::string ua = text::ToUpperAscii(a.name), ub = text::ToUpperAscii(b.name);
    // Names that are equal ignoring case fall back to plain string comparison, so the order is
    // total and does not depend on the input order.
    return ua != ub ? ua < ub : a.name < b.name;
  });
}

namespace {

// Deep enough for any archive of backups; a link loop ends here too.
constexpr int kMaxTreeDepth = 32;

void CollectTree(const std::string& folder, const std::string& relative, int depth, std::vector<std::string>& out) {
  // Depth is 0 at the top folder, so at most 33 levels are read.
  if (depth > kMaxTreeDepth) return;
  for (const FolderEntry& e : ListFolder(folder, "*")) {
    // Relative paths always use "/", whatever separator JoinPath puts in the real path.
    std::string rel = relative.empty() ? e.name : relative + "/" + e.name;
    if (e.is_folder) {
      CollectTree(JoinPath(folder, e.name), rel, depth + 1, out);
    } else {
      out.push_back(rel);
    }
  }
}

}  // namespace

std::vector<std::string> ListTree(const std::string& folder) {
  std::vector<std::string> out;
  CollectTree(folder, "", 0, out);
  return out;
}

void CreateFolders(const std::string& path) {
  if (path.empty() || FolderExists(path)) return;
  size_t slash = path.find_last_of(kSeparators);
  // Parents are created first, recursively. The condition slash > 0 stops at a leading separator,
  // so the root itself is never created.
  if (slash != std::string::npos && slash > 0) CreateFolders(path.substr(0, slash));
  // Checked again because for a path ending in a separator, such as "a/b/", the parent just
  // created is the same folder.
  if (!FolderExists(path)) CreateFolder(path);
}

bool RemoveTree(const std::string& folder) {
  for (const FolderEntry& e : ListFolder(folder, "*")) {
    // Subfolders are emptied and removed first, since RemoveFolderAndFiles deletes only files.
    // Their results are ignored; only the removal of the top folder decides the result.
    if (e.is_folder) RemoveTree(JoinPath(folder, e.name));
  }
  return RemoveFolderAndFiles(folder);
}

}  // namespace kestrune::files
