#include "localfiles/packers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/error.h"
#include "platform/files.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using testing::ReadFile;
using testing::RunProcess;
using testing::TempDir;
using testing::WriteFile;

class PackersTest : public ::testing::Test {
 protected:
  TempDir dir;
  EventQueue queue;
  testing::RecordingStrip strip;
};

TEST_F(PackersTest, SevenZipArgumentsKeepEveryPathWhole) {
  EXPECT_EQ(SevenZipArguments(50, "/r s/QX7BACKUP-00012.exe", {"/r s/-b.BAK", "/r s/a.BAK"}),
            (std::vector<std::string>{"a", "-mx1", "-v50m", "-sfx", "/r s/QX7BACKUP-00012.exe",
                                      "--", "/r s/-b.BAK", "/r s/a.BAK"}));
  EXPECT_EQ(SevenZipArguments(0, "x.exe", {})[2], "-v0m");
  EXPECT_EQ(SevenZipArguments(-3, "x.exe", {})[2], "-v-3m");
}

TEST_F(PackersTest, SevenZipVolumesAreFoundAndRestoreTheFiles) {
  std::string folder = dir / "resp dir";
  std::map<std::string, std::string> originals = {
      {"-B_06122026_2300.BAK", testing::PseudoRandomBytes(1500000, 1)}, {"B_07122026_2300.BAK", testing::PseudoRandomBytes(900000, 2)}};
  FileList selected;
  for (auto& [name, data] : originals) {
    WriteFile(folder + "/" + name, data);
    selected.push_back(folder + "/" + name);
  }
  PackWithSevenZip("/usr/bin/7z", 1, folder + "/QX7BACKUP-00001.exe", selected, queue, strip);
  EXPECT_TRUE(strip.messages.empty());
  EXPECT_TRUE(files::FileExists(folder + "/QX7BACKUP-00001.exe"));

  FileList volumes, found;
  for (const std::string& mask : kVolumeMasks) {
    Buscar(folder, mask, false, found);
    volumes.insert(volumes.end(), found.begin(), found.end());
  }
  ASSERT_GE(volumes.size(), 2u);  // 2.4 MB of random data in 1 MiB volumes

  TempDir out;
  auto r = RunProcess("7z", {"x", "-y", "-o" + out.path(), volumes[0]}, dir.path());
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  for (auto& [name, data] : originals) EXPECT_EQ(ReadFile(out / name), data) << name;
}

TEST_F(PackersTest, AFailedSevenZipIsAnErrorAndLeavesNoPiecesOfItsOwn) {
  WriteFile(dir / "QX7BACKUP-00001.exe.001", "left by an earlier run");
  WriteFile(dir / "a.BAK", testing::PseudoRandomBytes(10000, 3));
  try {
    // One input missing: 7-Zip packs the rest and exits 1.
    PackWithSevenZip("/usr/bin/7z", 1, dir / "QX7BACKUP-00002.exe", {dir / "a.BAK", dir / "gone.BAK"},
                     queue, strip);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("exit code 1"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(files::FileExists(dir / "QX7BACKUP-00002.exe"));
  EXPECT_FALSE(files::FileExists(dir / "QX7BACKUP-00002.exe.001"));
  EXPECT_TRUE(files::FileExists(dir / "QX7BACKUP-00001.exe.001"));
}

TEST_F(PackersTest, ALaunchFailureShowsTheReasonAndTheRunGoesOn) {
  EXPECT_EQ(ShellExecute_AndWait(dir / "7-Zip/7z", {"a"}, queue, strip), -1);
  ASSERT_EQ(strip.messages.size(), 1u);
  EXPECT_EQ(strip.messages[0], "No such file or directory");
  // Nothing was selected: 7-Zip is not even started.
  PackWithSevenZip(dir / "7-Zip/7z", 50, dir / "x.exe", {}, queue, strip);
  EXPECT_EQ(strip.messages.size(), 1u);
}

TEST_F(PackersTest, WaitingKeepsTheEventQueueRunning) {
  int events = 0;
  queue.Post([&] { ++events; });
  EXPECT_EQ(ShellExecute_AndWait("/bin/sh", {"-c", "sleep 0.2; exit 3"}, queue, strip), 3);
  EXPECT_EQ(events, 1);
}

TEST_F(PackersTest, ZipArchiveIsStoredWithBareNamesAndReadByUnzip) {
  std::string a = dir / "src/B_06122026_2300.BAK", b = dir / "src/B_07122026_2300.BAK";
  WriteFile(a, testing::PseudoRandomBytes(300000, 4));
  WriteFile(b, testing::PseudoRandomBytes(200000, 5));
  std::string archive = dir / "QX7BACKUP-00001.LZX";
  PackWithZip(archive, {b, a});

  auto test = RunProcess("unzip", {"-t", archive}, dir.path());
  EXPECT_EQ(test.exit_status, 0) << test.out;
  EXPECT_NE(test.out.find("No errors detected"), std::string::npos) << test.out;
  auto info = RunProcess("zipinfo", {"-v", archive}, dir.path());
  EXPECT_NE(info.out.find("B_07122026_2300.BAK"), std::string::npos);
  EXPECT_EQ(info.out.find("src/"), std::string::npos) << "entries carry no folder";
  EXPECT_EQ(info.out.find("deflated"), std::string::npos);
  size_t stored = 0;
  for (size_t p = info.out.find("compression method:"); p != std::string::npos;
       p = info.out.find("compression method:", p + 1)) {
    stored += info.out.compare(info.out.find_first_not_of(' ', p + 19), 4, "none") == 0;
  }
  EXPECT_EQ(stored, 2u) << info.out;
}

TEST_F(PackersTest, AnExistingArchiveIsExtendedAndOnlyNewerFilesReplaceEntries) {
  std::string a = dir / "a.BAK", b = dir / "b.BAK", archive = dir / "x.LZX";
  WriteFile(a, "first a");
  WriteFile(b, "first b");
  PackWithZip(archive, {a});
  PackWithZip(archive, {b});  // extends
  TempDir out;
  ASSERT_EQ(RunProcess("unzip", {"-q", archive, "-d", out.path()}, dir.path()).exit_status, 0);
  EXPECT_EQ(ReadFile(out / "a.BAK"), "first a");
  EXPECT_EQ(ReadFile(out / "b.BAK"), "first b");

  WriteFile(a, "older a");  // same name, older on disk: entry kept
  std::filesystem::last_write_time(a, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24));
  WriteFile(b, "newer b");
  std::filesystem::last_write_time(b, std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  PackWithZip(archive, {a, b});
  TempDir out2;
  ASSERT_EQ(RunProcess("unzip", {"-q", archive, "-d", out2.path()}, dir.path()).exit_status, 0);
  EXPECT_EQ(ReadFile(out2 / "a.BAK"), "first a");
  EXPECT_EQ(ReadFile(out2 / "b.BAK"), "newer b");
}

TEST_F(PackersTest, AFailedZipAddIsAnError) {
  EXPECT_THROW(PackWithZip(dir / "x.LZX", {dir / "missing.BAK"}), Error);
  EXPECT_FALSE(files::FileExists(dir / "x.LZX"));
  EXPECT_THROW(PackWithZip(dir / "no/folder/x.LZX", {dir / "missing.BAK"}), Error);
  PackWithZip(dir / "y.LZX", {});  // nothing selected, nothing written
  EXPECT_FALSE(files::FileExists(dir / "y.LZX"));
}

TEST(PartName, AtLeastThreeDigits) {
  EXPECT_EQ(PartName("/r/QX7BACKUP-00012", 1), "/r/QX7BACKUP-00012_001.LZX");
  EXPECT_EQ(PartName("b", 999), "b_999.LZX");
  EXPECT_EQ(PartName("b", 1000), "b_1000.LZX");
}

TEST(SplitFile, PartSizesAndCount) {
  struct Case {
    size_t size;
    int32_t part;
    std::vector<size_t> parts;
  } cases[] = {{1, 1000, {1}},
               {0, 1000, {0}},
               {2000, 1000, {1000, 1000, 0}},
               {2500, 1000, {1000, 1000, 500}},
               {150000, 100000, {100000, 50000}}};  // chunks of 61,440 inside a part
  for (const Case& c : cases) {
    TempDir dir;
    std::string data = testing::PseudoRandomBytes(c.size, 6);
    WriteFile(dir / "QX7BACKUP-00001.LZX", data);
    uint16_t count = 0;
    SplitFile(dir / "QX7BACKUP-00001", c.part, count);
    EXPECT_EQ(count, c.parts.size() + 1);
    std::string joined;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      std::string part = ReadFile(PartName(dir / "QX7BACKUP-00001", static_cast<uint32_t>(i + 1)));
      EXPECT_EQ(part.size(), c.parts[i]);
      joined += part;
    }
    EXPECT_EQ(joined, data);
    EXPECT_EQ(ReadFile(dir / "QX7BACKUP-00001.LZX"), data) << "the source stays";
  }
}

TEST(SplitFile, ExactMultipleOfTheRealPartSize) {
  TempDir dir;
  std::filesystem::path src = dir / "QX7BACKUP-00001.LZX";
  WriteFile(src, "");
  std::filesystem::resize_file(src, 2 * static_cast<uintmax_t>(kZipPartSize));
  uint16_t count = 0;
  SplitFile(dir / "QX7BACKUP-00001", kZipPartSize, count);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(std::filesystem::file_size(dir / "QX7BACKUP-00001_001.LZX"), 52428800u);
  EXPECT_EQ(std::filesystem::file_size(dir / "QX7BACKUP-00001_002.LZX"), 52428800u);
  EXPECT_EQ(std::filesystem::file_size(dir / "QX7BACKUP-00001_003.LZX"), 0u);
}

TEST(SplitFile, AFailedPartIsAnErrorWithItsPathAndNoPartsRemain) {
  TempDir dir;
  WriteFile(dir / "b.LZX", testing::PseudoRandomBytes(2500, 7));
  std::filesystem::create_directory(dir / "b_002.LZX");  // part 2 cannot be created
  uint16_t count = 0;
  try {
    SplitFile(dir / "b", 1000, count);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(dir / "b_002.LZX"), std::string::npos) << e.what();
  }
  EXPECT_EQ(count, 2);
  EXPECT_FALSE(files::FileExists(dir / "b_001.LZX"));
  EXPECT_TRUE(files::FileExists(dir / "b.LZX"));
  EXPECT_THROW(SplitFile(dir / "missing", 1000, count), Error);
}

}  // namespace
}  // namespace kestrune
