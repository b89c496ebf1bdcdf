/*
 * Tests the packers against the real 7z, unzip and zipinfo tools. SevenZipArguments and
 * PackWithSevenZip build a self-extracting 7z volume set and describe it as a PieceSet.
 * ShellExecute_AndWait runs a program, keeps the EventQueue running while it waits, and reports a
 * launch failure to the strip. PackWithZip writes or extends a stored zip whose entries carry bare
 * names. SplitFile and PartName cut that zip into numbered .LZX parts with digests, and ZipReader
 * reads the entries across those parts. Each fixture test gets a fresh folder, queue and recording
 * strip.
 */
#include "localfiles/packers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/zip_archive.h"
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
  // Collects the messages that would be shown to the user, so tests can check what was or was not
  // shown.
  testing::RecordingStrip strip;
};

TEST_F(PackersTest, SevenZipArgumentsKeepEveryPathWhole) {
  // The archive path comes before "--" and the inputs after it, so an input such as "-b.BAK" is
  // not taken for a switch. A path with a blank stays one argument.
  EXPECT_EQ(SevenZipArguments("50m", "/r s/QX7BACKUP-00012.exe", {"/r s/-b.BAK", "/r s/a.BAK"}),
            (std::vector<std::string>{"a", "-mx1", "-v50m", "-sfx", "/r s/QX7BACKUP-00012.exe",
                                      "--", "/r s/-b.BAK", "/r s/a.BAK"}));
  // The volume size goes through verbatim after "-v", even "0m".
  EXPECT_EQ(SevenZipArguments("0m", "x.exe", {})[2], "-v0m");
  EXPECT_EQ(SevenZipArguments("4096b", "x.exe", {})[2], "-v4096b");
  // Encrypted: the password itself comes on standard input, never here.
  EXPECT_EQ(SevenZipArguments("50m", "x.exe", {"a.BAK"}, true),
            (std::vector<std::string>{"a", "-p", "-mhe=on", "-mx1", "-v50m", "-sfx", "x.exe", "--",
                                      "a.BAK"}));
}

TEST_F(PackersTest, SevenZipMakesAnOrderedSetThatRestoresTheFiles) {
  std::string folder = dir / "resp dir";
  // One input name starts with a dash, to exercise the "--" separator on a real run.
  std::map<std::string, std::string> originals = {
      {"-B_06122026_2300.BAK", testing::PseudoRandomBytes(1500000, 1)}, {"B_07122026_2300.BAK", testing::PseudoRandomBytes(900000, 2)}};
  FileList selected;
  for (auto& [name, data] : originals) {
    WriteFile(folder + "/" + name, data);
    selected.push_back(folder + "/" + name);
  }
  PieceSet set = PackWithSevenZip("/usr/bin/7z", "1m", folder + "/QX7BACKUP-00001.exe", selected,
                                  queue, strip);
  EXPECT_TRUE(strip.messages.empty());
  EXPECT_EQ(set.base, "QX7BACKUP-00001");
  // The random bytes do not compress: 1.5 MB plus 0.9 MB is about 2.29 MiB, so at least three 1
  // MiB volumes follow the stub.
  ASSERT_GE(set.pieces.size(), 4u);  // the stub and 2.4 MB of random data in 1 MiB volumes
  EXPECT_EQ(set.pieces[0].name, "QX7BACKUP-00001.exe");
  for (size_t i = 1; i < set.pieces.size(); ++i) {
    // Piece i is the stub name plus i padded to three digits, so piece 1 is ".exe.001".
    EXPECT_EQ(set.pieces[i].name, "QX7BACKUP-00001.exe." + text::ZeroPad(static_cast<long long>(i), 3));
  }
  for (const Piece& p : set.pieces) {
    std::string data = ReadFile(folder + "/" + p.name);
    EXPECT_EQ(p.size, data.size());
    // Each piece's recorded size and MD5 must match the bytes on disk.
    EXPECT_EQ(p.md5, crypto::HexLower(crypto::Md5(data))) << p.name;
  }

  TempDir out;
  // Extraction starts at the first volume, pieces[1], not at the stub.
  auto r = RunProcess("7z", {"x", "-y", "-o" + out.path(), folder + "/" + set.pieces[1].name}, dir.path());
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  for (auto& [name, data] : originals) EXPECT_EQ(ReadFile(out / name), data) << name;
}

TEST_F(PackersTest, EveryWayOfSevenZipFailingIsAnError) {
  WriteFile(dir / "a.BAK", testing::PseudoRandomBytes(10000, 3));
  // No permission change is made to this script, so it cannot be run.
  std::string not_executable = dir / "7-Zip/7z-no-x";
  WriteFile(not_executable, "#!/bin/sh\nexit 0\n");
  std::string crashes = dir / "7-Zip/7z-crash";
  // The script kills itself with SIGSEGV (signal 11), which is reported as exit code 139, that is
  // 128 + 11.
  WriteFile(crashes, "#!/bin/sh\nkill -SEGV $$\n");
  std::filesystem::permissions(crashes, std::filesystem::perms::owner_all);
  std::string writes_nothing = dir / "7-Zip/7z-silent";
  // This script exits 0 without writing any volume. Success by exit code alone is not enough; the
  // volume set must exist.
  WriteFile(writes_nothing, "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(writes_nothing, std::filesystem::perms::owner_all);
  struct Case {
    std::string program;
    FileList files;
    std::string said;
  } cases[] = {
      // One input missing: 7-Zip packs the rest and exits 1.
      {"/usr/bin/7z", {dir / "a.BAK", dir / "gone.BAK"}, "exit code 1"},
      {dir / "7-Zip/7z", {dir / "a.BAK"}, "could not be started"},
      {not_executable, {dir / "a.BAK"}, "could not be started"},
      {crashes, {dir / "a.BAK"}, "exit code 139"},
      {writes_nothing, {dir / "a.BAK"}, "no complete set"},
  };
  for (const Case& c : cases) {
    TempDir staging;  // each packing has a fresh folder, as a run's staging is
    try {
      PackWithSevenZip(c.program, "1m", staging / "QX7BACKUP-00002.exe", c.files, queue, strip);
      // Reaching this line means the call did not throw.
      ADD_FAILURE() << c.program << ": no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(strip.messages.empty()) << "the run reports it; no box of its own";
}

TEST_F(PackersTest, ALaunchFailureShowsTheReasonAndTheRunGoesOn) {
  // A program that cannot be started yields -1 and exactly one strip message: the system's reason
  // text.
  EXPECT_EQ(ShellExecute_AndWait(dir / "7-Zip/7z", {"a"}, queue, strip), -1);
  ASSERT_EQ(strip.messages.size(), 1u);
  EXPECT_EQ(strip.messages[0], "No such file or directory");
}

TEST_F(PackersTest, WaitingKeepsTheEventQueueRunning) {
  int events = 0;
  // The event posted before the wait must run during the wait. The child's exit status 3 is
  // returned.
  queue.Post([&] { ++events; });
  EXPECT_EQ(ShellExecute_AndWait("/bin/sh", {"-c", "sleep 0.2; exit 3"}, queue, strip), 3);
  EXPECT_EQ(events, 1);
}

TEST_F(PackersTest, ZipArchiveIsStoredWithBareNamesAndReadByUnzip) {
  std::string a = dir / "src/B_06122026_2300.BAK", b = dir / "src/B_07122026_2300.BAK";
  WriteFile(a, testing::PseudoRandomBytes(300000, 4));
  WriteFile(b, testing::PseudoRandomBytes(200000, 5));
  std::string archive = dir / "QX7BACKUP-00001.LZX";
  // The files are given as b then a. Both are checked to be stored, with no folder in their names.
  PackWithZip(archive, {b, a});

  auto test = RunProcess("unzip", {"-t", archive}, dir.path());
  EXPECT_EQ(test.exit_status, 0) << test.out;
  EXPECT_NE(test.out.find("No errors detected"), std::string::npos) << test.out;
  auto info = RunProcess("zipinfo", {"-v", archive}, dir.path());
  EXPECT_NE(info.out.find("B_07122026_2300.BAK"), std::string::npos);
  EXPECT_EQ(info.out.find("src/"), std::string::npos) << "entries carry no folder";
  EXPECT_EQ(info.out.find("deflated"), std::string::npos);
  size_t stored = 0;
  // Each "compression method:" label is 19 characters long, so p + 19 skips it. The first
  // non-blank character after it must begin "none".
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
  // A second call on an existing archive adds b and keeps a.
  PackWithZip(archive, {b});  // extends
  TempDir out;
  ASSERT_EQ(RunProcess("unzip", {"-q", archive, "-d", out.path()}, dir.path()).exit_status, 0);
  EXPECT_EQ(ReadFile(out / "a.BAK"), "first a");
  EXPECT_EQ(ReadFile(out / "b.BAK"), "first b");

  WriteFile(a, "older a");  // same name, older on disk: entry kept
  // a is made older than its archived copy, so its entry is left as it was.
  std::filesystem::last_write_time(a, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24));
  WriteFile(b, "newer b");
  // b is made newer, so its entry is replaced.
  std::filesystem::last_write_time(b, std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  PackWithZip(archive, {a, b});
  TempDir out2;
  ASSERT_EQ(RunProcess("unzip", {"-q", archive, "-d", out2.path()}, dir.path()).exit_status, 0);
  EXPECT_EQ(ReadFile(out2 / "a.BAK"), "first a");
  EXPECT_EQ(ReadFile(out2 / "b.BAK"), "newer b");
}

TEST_F(PackersTest, AFailedZipAddIsAnError) {
  // A failed add leaves no archive file behind.
  EXPECT_THROW(PackWithZip(dir / "x.LZX", {dir / "missing.BAK"}), Error);
  EXPECT_FALSE(files::FileExists(dir / "x.LZX"));
  // The target folder does not exist either.
  EXPECT_THROW(PackWithZip(dir / "no/folder/x.LZX", {dir / "missing.BAK"}), Error);
  // An empty file list creates no archive.
  PackWithZip(dir / "y.LZX", {});  // nothing selected, nothing written
  EXPECT_FALSE(files::FileExists(dir / "y.LZX"));
}

// The zip engine reads an archive where its parts lie, as one stream: no
// joined copy. Every entry checks against its CRC; a damaged part is found.
TEST_F(PackersTest, AnArchiveIsReadAcrossItsPartsWithoutJoiningThem) {
  std::string a = dir / "src/B_06122026_2300.BAK", b = dir / "src/B_07122026_2300.BAK";
  WriteFile(a, testing::PseudoRandomBytes(250000, 4));
  WriteFile(b, testing::PseudoRandomBytes(90000, 5));
  PackWithZip(dir / "QX7BACKUP-00001.LZX", {b, a});
  uint16_t count = 0;
  // SplitFile takes the base path without ".LZX" and reads base + ".LZX". count is an output.
  std::vector<Piece> pieces = SplitFile(dir / "QX7BACKUP-00001", 65536, count);  // 6 parts
  std::vector<std::string> parts;
  for (const Piece& p : pieces) parts.push_back(dir / p.name);
  {
    ZipReader zip(parts);
    // Entries keep the order the files were given: b, then a.
    ASSERT_EQ(zip.EntryNames(), (std::vector<std::string>{"B_07122026_2300.BAK", "B_06122026_2300.BAK"}));
    zip.Check(0);
    zip.Extract(1, dir / "out.BAK");
    EXPECT_TRUE(ReadFile(dir / "out.BAK") == ReadFile(a));
  }
  // One bit of the third part changed: its entry fails its CRC.
  std::string third = ReadFile(parts[2]);
  // Flips the low bit of byte 100 in part 3. Only entry 1 is expected to fail, while ZipReader
  // still opens.
  third[100] ^= 1;
  WriteFile(parts[2], third);
  ZipReader zip(parts);
  EXPECT_THROW(zip.Check(1), Error);
  // A set missing its last part cannot be opened at all.
  EXPECT_THROW(ZipReader(std::vector<std::string>(parts.begin(), parts.end() - 1)), Error)
      << "without its last part there is no directory";
}

// The part number is 1-based and padded to at least three digits. From 1000 on, it simply grows.
TEST(PartName, AtLeastThreeDigits) {
  EXPECT_EQ(PartName("/r/QX7BACKUP-00012", 1), "/r/QX7BACKUP-00012_001.LZX");
  EXPECT_EQ(PartName("b", 999), "b_999.LZX");
  EXPECT_EQ(PartName("b", 1000), "b_1000.LZX");
}

// Each case gives the source size, the part size and the expected part sizes. An exact multiple
// leaves a trailing empty part, and an empty source gives one empty part.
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
    std::vector<Piece> pieces = SplitFile(dir / "QX7BACKUP-00001", c.part, count);
    // On success, count ends one above the number of parts written.
    EXPECT_EQ(count, c.parts.size() + 1);
    ASSERT_EQ(pieces.size(), c.parts.size());
    std::string joined;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      std::string path = PartName(dir / "QX7BACKUP-00001", static_cast<uint32_t>(i + 1));
      std::string part = ReadFile(path);
      EXPECT_EQ(part.size(), c.parts[i]);
      EXPECT_EQ(pieces[i].name, files::BaseName(path));
      EXPECT_EQ(pieces[i].size, part.size());
      EXPECT_EQ(pieces[i].md5, crypto::HexLower(crypto::Md5(part)));
      EXPECT_EQ(pieces[i].sha256, crypto::HexLower(crypto::Sha256(part)));
      joined += part;
    }
    EXPECT_EQ(joined, data);
    // Splitting reads the source and never removes or changes it.
    EXPECT_EQ(ReadFile(dir / "QX7BACKUP-00001.LZX"), data) << "the source stays";
  }
}

TEST(SplitFile, ExactMultipleOfTheRealPartSize) {
  TempDir dir;
  std::filesystem::path src = dir / "QX7BACKUP-00001.LZX";
  WriteFile(src, "");
  // The source is sized to exactly two parts of kZipPartSize.
  std::filesystem::resize_file(src, 2 * static_cast<uintmax_t>(kZipPartSize));
  uint16_t count = 0;
  SplitFile(dir / "QX7BACKUP-00001", kZipPartSize, count);
  // Three parts, the third empty, so count is 4.
  EXPECT_EQ(count, 4);
  EXPECT_EQ(std::filesystem::file_size(dir / "QX7BACKUP-00001_001.LZX"), 52428800u);
  EXPECT_EQ(std::filesystem::file_size(dir / "QX7BACKUP-00001_002.LZX"), 52428800u);
  EXPECT_EQ(std::filesystem::file_size(dir / "QX7BACKUP-00001_003.LZX"), 0u);
}

TEST(SplitFile, AFailedPartIsAnErrorWithItsPathAndNoPartsRemain) {
  TempDir dir;
  WriteFile(dir / "b.LZX", testing::PseudoRandomBytes(2500, 7));
  // A folder sitting at part 2's path makes that part's creation fail.
  std::filesystem::create_directory(dir / "b_002.LZX");  // part 2 cannot be created
  uint16_t count = 0;
  try {
    SplitFile(dir / "b", 1000, count);
    FAIL() << "no error";
  } catch (const Error& e) {
    // The error text names the path that could not be written.
    EXPECT_NE(std::string(e.what()).find(dir / "b_002.LZX"), std::string::npos) << e.what();
  }
  // count stops at 2, the part being written when the failure happened, and part 1 is deleted.
  EXPECT_EQ(count, 2);
  EXPECT_FALSE(files::FileExists(dir / "b_001.LZX"));
  EXPECT_TRUE(files::FileExists(dir / "b.LZX"));
  // A missing source also throws.
  EXPECT_THROW(SplitFile(dir / "missing", 1000, count), Error);
}

}  // namespace
}  // namespace kestrune
