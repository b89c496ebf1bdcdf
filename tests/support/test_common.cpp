// The helpers of test_support.h that every system has.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/test_support.h"

namespace kestrune::testing {

namespace fs = std::filesystem;

namespace {

// Paths are UTF-8 text; a narrow std::string path would be read in the
// ANSI code page on Windows.
fs::path Utf8Path(const std::string& s) {
  // Builds the path from the UTF-8 bytes as they are, so non-ASCII names reach the file system
  // unchanged.
  return fs::path(std::u8string(s.begin(), s.end()));
}

}  // namespace

TempDir::TempDir() {
  // A new name each time: the clock and a counter, retried while taken.
  static std::atomic<unsigned> counter{0};
  // Up to 100 names are tried. create_directory returns false for a name that exists and for any
  // error alike, so a run of failures ends in the throw below.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    fs::path candidate =
        fs::temp_directory_path() /
        ("kestrune-test-" + std::to_string(stamp % 1000000007) + "-" + std::to_string(counter++));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate.generic_string();
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Undo permission changes that tests make, so that removal succeeds.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& contents) {
  fs::create_directories(Utf8Path(path).parent_path());
  std::ofstream out(Utf8Path(path), std::ios::binary | std::ios::trunc);
  out << contents;
  // The check comes after the write, so a failed open or a failed write both throw.
  if (!out) throw std::runtime_error("cannot write " + path);
}

void CopyTree(const std::string& from, const std::string& to) {
  fs::copy(Utf8Path(from), Utf8Path(to),
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // The copy is not relied on to keep times, so a second walk sets each regular file's time from
  // its source. Links are skipped.
  for (auto it = fs::recursive_directory_iterator(Utf8Path(from));
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink() || !it->is_regular_file()) continue;
    fs::last_write_time(Utf8Path(to) / fs::relative(it->path(), Utf8Path(from)),
                        fs::last_write_time(it->path()));
  }
}

void WriteBackupFile(const std::string& path, const std::string& contents) {
  WriteFile(path, contents);
  // Dated an hour back by the file system's own clock.
  fs::last_write_time(Utf8Path(path), fs::file_time_type::clock::now() - std::chrono::hours(1));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(Utf8Path(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string PseudoRandomBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // An xorshift generator: each byte is the low 8 bits of the state after one step, so equal seeds
  // give equal bytes.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

LocalTime At(int year, int month, int day, int hour, int minute, int second, int weekday,
             int utc_offset_minutes) {
  LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.weekday = weekday;
  t.utc_offset_minutes = utc_offset_minutes;
  return t;
}

bool FakeEnv::WindowWithTitleExists(const std::string& title) {
  return std::find(open_windows.begin(), open_windows.end(), title) != open_windows.end();
}

}  // namespace kestrune::testing
