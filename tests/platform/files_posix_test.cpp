/*
 * On a POSIX system, replacing a file's contents must keep its permission bits and must leave no
 * file with the .kestrune-tmp suffix behind.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/error.h"
#include "platform/files.h"
#include "support/test_support.h"

namespace kestrune::files {
namespace {

using kestrune::testing::ReadFile;
using kestrune::testing::TempDir;
using kestrune::testing::WriteFile;

TEST(Files, ReplaceKeepsTheFileMode) {
  TempDir dir;
  std::string path = dir / "config";
  WriteFile(path, "old");
  // This mode has to carry over from the old file to the new contents, whatever mode a freshly
  // created file would get.
  std::filesystem::permissions(path, std::filesystem::perms(0640));
  ReplaceFileContents(path, "new");
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0640));
  EXPECT_FALSE(FileExists(path + ".kestrune-tmp"));
}

}  // namespace
}  // namespace kestrune::files
