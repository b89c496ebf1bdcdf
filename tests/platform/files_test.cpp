/*
 * Checks file helpers shared by every system. It tests which names from a bucket count as a plain
 * local file name. It tests that a replacement that cannot write its temporary file, or whose
 * target is missing, throws and leaves the old state as it was. It also tests that AppendFile
 * creates a file and then extends it.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/error.h"
#include "support/test_support.h"

namespace kestrune::files {
namespace {

using kestrune::testing::ReadFile;
using kestrune::testing::TempDir;
using kestrune::testing::WriteFile;

// Names from a bucket become local names only through this test: every
// name the uploader writes passes, and nothing that a system resolves
// elsewhere (a folder, a drive, a device) does.
TEST(Files, APlainFileNameNamesAFileInItsFolderOnEverySystem) {
  // Accepted: backup part names, a leading dot, non-ASCII letters, and names that only begin like
  // a device (console.log, COM10).
  for (const char* name :
       {"QX7BACKUP-00012_001.LZX", "QX7BACKUP-00012_1000.LZX", "QX7BACKUP-00012.exe",
        "QX7BACKUP-00012.exe.001", "QX7BACKUP-00012.7z.001", "QX7BACKUP-00012.set",
        "QX7BACKUP-00012.key", "QX7BACKUP-00012.verified", "QX7BACKUP-00012_001.LZX.upload",
        "Morvessa 13122026_2300.BAK", "Último_ñ.bak", ".hidden", "console.log", "COM10"}) {
    EXPECT_TRUE(IsPlainFileName(name)) << name;
  }
  // Rejected: empty and dot names, separators, drive prefixes and any colon, a trailing dot or
  // space, control characters, device names in any case with or without an extension, and
  // characters Windows forbids in names.
  for (const char* name :
       {"", ".", "..", "a/b", "..\\..\\StartUp\\QX7BACKUP-00013.exe", "C:x", "C:", "a:b",
        "name.", "name ", "tab\tname", "line\nname", "del\x7f", "CON", "con.txt", "NUL.bak",
        "Aux", "COM1", "lpt9.set", "CONIN$", "a<b", "a>b", "a\"b", "a|b", "a?b", "a*b"}) {
    EXPECT_FALSE(IsPlainFileName(name)) << name;
  }
}

TEST(Files, ReplaceKeepsTheOldContentsWhenTheNewOnesCannotBeWritten) {
  TempDir dir;
  std::string path = dir / "config";
  WriteFile(path, "old contents");
  // A folder at the temporary path makes writing the new contents fail before the original file is
  // touched.
  std::filesystem::create_directory(path + ".kestrune-tmp");  // blocks the temporary file
  EXPECT_THROW(ReplaceFileContents(path, "new"), Error);
  EXPECT_EQ(ReadFile(path), "old contents");
}

TEST(Files, ReplaceOfAMissingFileFails) {
  TempDir dir;
  EXPECT_THROW(ReplaceFileContents(dir / "missing", "x"), Error);
  // A failed replace must not create the file it was asked to replace.
  EXPECT_FALSE(FileExists(dir / "missing"));
}

TEST(Files, AppendFileCreatesThenAppends) {
  TempDir dir;
  { AppendFile(dir / "log").Write("a\r\n"); }
  { AppendFile(dir / "log").Write("b\r\n"); }
  EXPECT_EQ(ReadFile(dir / "log"), "a\r\nb\r\n");
  // AppendFile does not create missing parent folders; opening there throws.
  EXPECT_THROW(AppendFile(dir / "no/such/folder/log"), Error);
}

}  // namespace
}  // namespace kestrune::files
