/*
 * Tests file discovery. files::MatchesMask matches wildcards without regard to case.
 * BackupDateFromName reads a DDMMYYYY date from a set place in a backup name, or throws with the
 * text it tried to read. Buscar fills a list it first empties with a folder's matching, non-hidden
 * regular files, sorted by name or by the date in each name. DeleteFiles removes every matching
 * file, hidden ones too, and leaves folders alone.
 */
#include "localfiles/search.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/error.h"
#include "platform/files.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Reduces full paths to base names so that expectations stay short.
std::vector<std::string> Names(const FileList& list) {
  std::vector<std::string> out;
  for (const std::string& p : list) out.push_back(files::BaseName(p));
  return out;
}

TEST(Masks, MatchIgnoringCase) {
  struct Case {
    const char* name;
    const char* mask;
    bool match;
  } cases[] = {
      {"QX7BACKUP-00012.LZX", "*.lzx", true},     {"QX7BACKUP-00012_001.LZX", "*.lzx", true},
      {"QX7BACKUP-00012_001.LZX", "*_???.LZX", true}, {"QX7BACKUP-00012.LZX", "*_???.LZX", false},
      {"QX7BACKUP-00012_1000.LZX", "*_???.LZX", false}, {"X.7z.001", "*.7z.???", true},
      {"X.exe.001", "*.exe.???", true},           {"X.exe", "*.exe.???", false},
      {"X.7z.001", "*.7z*", true},                {"a.BAK", "*.bak", true},
      {"a.bak.old", "*.bak", false},              {"", "*", true},
  };
  for (const Case& c : cases) EXPECT_EQ(files::MatchesMask(c.name, c.mask), c.match) << c.name << " " << c.mask;
}

// For "B_07122026_2300.BAK", ".BAK" sits at index 15. The date is the eight characters starting 13
// before it, at index 2: "07122026".
TEST(BackupDate, ReadFromTheName) {
  struct Case {
    const char* name;
    BackupDate date;
  } cases[] = {
      {"B_07122026_2300.BAK", {2026, 12, 7}},
      {"Morvessa_31122026_2300.ZIP.BAK", {2026, 12, 31}},  // 13 before ".ZIP.BAK"
      {"07122026_2300.bak", {2026, 12, 7}},                // lower case: first eight characters
      {"01012027_2300.BAK", {2027, 1, 1}},                 // suffix too early: first eight
      {"xx29022028abcde.BAK", {2028, 2, 29}},
  };
  for (const Case& c : cases) EXPECT_EQ(BackupDateFromName(c.name), c.date) << c.name;
}

TEST(BackupDate, NamesWithoutADateFailWithTheConversionText) {
  struct Case {
    const char* name;
    const char* message;
  } cases[] = {{"copia.bak", "'co/pi/a.ba' no es una fecha válida"},
               {"B_30022026_2300.BAK", "'30/02/2026' no es una fecha válida"},
               {"a.b", "'a./b/' no es una fecha válida"}};
  for (const Case& c : cases) {
    try {
      BackupDateFromName(c.name);
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Buscar, NameOrderThenDateOrderAcrossYears) {
  TempDir dir;
  // The hidden file, the folder and "notes.txt" must all be left out.
  for (const char* n : {"B_01012027_2300.BAK", "B_31122026_2300.BAK", "a_15062026_0100.bak",
                        ".hidden_01012020_2300.BAK", "notes.txt"}) {
    WriteFile(dir / n, "x");
  }
  std::filesystem::create_directory(dir / "dir_01012020_2300.BAK");
  // The stale entry shows that the list is replaced, not appended to.
  FileList list{"stale"};
  // Name order ignores case, so "a_..." comes before "B_...".
  Buscar(dir.path(), "*.bak", false, list);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"a_15062026_0100.bak", "B_01012027_2300.BAK",
                                                   "B_31122026_2300.BAK"}));
  EXPECT_EQ(list[0], files::JoinPath(dir.path(), "a_15062026_0100.bak"));
  // "a_..." has no upper-case ".BAK": its date is read from "a_150620", which is no date.
  EXPECT_THROW(Buscar(dir.path(), "*.bak", true, list), Error);
  std::filesystem::remove(dir / "a_15062026_0100.bak");
  // A trailing slash is accepted. Date order puts 31/12/2026 before 01/01/2027, the reverse of
  // name order.
  Buscar(dir.path() + "/", "*.BAK", true, list);
  EXPECT_EQ(list, (FileList{dir / "B_31122026_2300.BAK", dir / "B_01012027_2300.BAK"}));
}

TEST(Buscar, MissingFolderAndSingleEntry) {
  TempDir dir;
  FileList list{"stale"};
  // A missing folder gives an empty list without an error.
  Buscar(dir / "missing", "*.bak", true, list);
  EXPECT_TRUE(list.empty());
  WriteFile(dir / "copia.bak", "x");
  Buscar(dir.path(), "*.bak", true, list);  // one entry is never compared
  EXPECT_EQ(Names(list), std::vector<std::string>{"copia.bak"});
}

TEST(DeleteFiles, RemovesEveryMatchHiddenTooAndIgnoresFailures) {
  TempDir dir;
  for (const char* n : {"QX7BACKUP-00012.LZX", "QX7BACKUP-00012_001.LZX", ".x.lzx", "keep.bak"}) {
    WriteFile(dir / n, "x");
  }
  std::filesystem::create_directory(dir / "folder.lzx");
  // The hidden ".x.lzx" is removed too. The folder "folder.lzx" stays.
  DeleteFiles(dir.path() + "/", "*.lzx");
  FileList rest;
  // The attribute mask is widened to list hidden files and folders as well, so anything left
  // behind would show.
  Buscar(dir.path(), "*", false, rest, kAttrArchive | kAttrHidden | kAttrDirectory);
  EXPECT_EQ(Names(rest), (std::vector<std::string>{"folder.lzx", "keep.bak"}));
}

}  // namespace
}  // namespace kestrune
