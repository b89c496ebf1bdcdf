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

TEST(Files, ReplaceKeepsTheOldContentsWhenTheNewOnesCannotBeWritten) {
  TempDir dir;
  std::string path = dir / "config";
  WriteFile(path, "old contents");
  std::filesystem::create_directory(path + ".kestrune-tmp");  // blocks the temporary file
  EXPECT_THROW(ReplaceFileContents(path, "new"), Error);
  EXPECT_EQ(ReadFile(path), "old contents");
}

TEST(Files, ReplaceOfAMissingFileFails) {
  TempDir dir;
  EXPECT_THROW(ReplaceFileContents(dir / "missing", "x"), Error);
  EXPECT_FALSE(FileExists(dir / "missing"));
}

TEST(Files, AppendFileCreatesThenAppends) {
  TempDir dir;
  { AppendFile(dir / "log").Write("a\r\n"); }
  { AppendFile(dir / "log").Write("b\r\n"); }
  EXPECT_EQ(ReadFile(dir / "log"), "a\r\nb\r\n");
  EXPECT_THROW(AppendFile(dir / "no/such/folder/log"), Error);
}

}  // namespace
}  // namespace kestrune::files
