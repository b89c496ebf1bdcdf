// Zip mode's one-pass packing, read back by readers that share nothing with
// it: Info-ZIP's unzip, 7-Zip, bsdtar, Python's zipfile, and the zip engine
// over the parts where they lie.
#include "localfiles/zip_parts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "localfiles/packers.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/zip_archive.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::ReadFile;
using testing::RunProcess;
using testing::TempDir;
using testing::WriteFile;

class ZipPartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "src");
    // An empty file, one that spans several parts, and a name beyond ASCII.
    originals = {{"Morvessa_05122026_2300.BAK", testing::PseudoRandomBytes(300000, 5)},
                 {"vacío.bak", ""},
                 {"Caja_ñ_06122026.BAK", testing::PseudoRandomBytes(70000, 6)}};
    for (auto& [name, data] : originals) {
      WriteFile(dir / ("src/" + name), data);
      files::SetModifiedTime(dir / ("src/" + name), kTime);
      paths.push_back(dir / ("src/" + name));
    }
  }

  // Packs into `folder`, checks the parts' sizes and digests against their
  // bytes (the SHA-256 only when asked for), and returns the joined archive's path.
  std::string Pack(const std::string& folder, uint64_t part_size, const std::string& password,
                   std::vector<Piece>* out = nullptr, bool with_sha256 = true) {
    fs::create_directories(folder);
    uint16_t count = 0;
    std::vector<Piece> pieces = PackZipIntoParts(folder + "/QX7BACKUP-00001", paths, part_size,
                                                 password, with_sha256, count);
    EXPECT_EQ(count, pieces.size() + 1);
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      std::string bytes = ReadFile(folder + "/" + pieces[i].name);
      EXPECT_EQ(pieces[i].name, PartName("QX7BACKUP-00001", static_cast<uint32_t>(i + 1)));
      EXPECT_EQ(pieces[i].size, bytes.size());
      EXPECT_EQ(pieces[i].md5, crypto::HexLower(crypto::Md5(bytes)));
      EXPECT_EQ(pieces[i].sha256, with_sha256 ? crypto::HexLower(crypto::Sha256(bytes)) : "");
      // Every part but the last is full; the last is shorter, maybe empty.
      if (i + 1 < pieces.size()) {
        EXPECT_EQ(bytes.size(), part_size) << i;
      } else {
        EXPECT_LT(bytes.size(), part_size);
      }
      joined += bytes;
    }
    if (out != nullptr) *out = pieces;
    WriteFile(folder + ".zip", joined);
    return folder + ".zip";
  }

  void ExpectFiles(const std::string& folder) {
    for (auto& [name, data] : originals) {
      EXPECT_TRUE(fs::exists(folder + "/" + name)) << name << " in " << folder;
      EXPECT_TRUE(ReadFile(folder + "/" + name) == data) << name << " in " << folder;
    }
  }

  static constexpr int64_t kTime = 1796511600;  // 2026-12-06 23:00:00 UTC, an even second
  TempDir dir;
  std::map<std::string, std::string> originals;
  FileList paths;
};

TEST_F(ZipPartsTest, APlainArchiveReadsInEveryReaderWithNamesAndTimes) {
  std::vector<Piece> pieces;
  std::string zip = Pack(dir / "plain", 65536, "", &pieces);
  EXPECT_EQ(pieces.size(), 6u);
  ProcessResult t = RunProcess("unzip", {"-t", zip}, dir.path());
  EXPECT_EQ(t.exit_status, 0) << t.out;
  EXPECT_EQ(RunProcess("unzip", {"-q", zip, "-d", dir / "unzip"}, dir.path()).exit_status, 0);
  ExpectFiles(dir / "unzip");
  EXPECT_EQ(files::ModifiedTime(dir / "unzip/Morvessa_05122026_2300.BAK"), kTime);
  EXPECT_EQ(RunProcess("7z", {"t", zip}, dir.path()).exit_status, 0);
  fs::create_directories(dir / "bsdtar");
  ProcessResult tar = RunProcess("bsdtar", {"-x", "-C", dir / "bsdtar", "-f", zip}, dir.path());
  EXPECT_EQ(tar.exit_status, 0) << tar.err;
  ExpectFiles(dir / "bsdtar");
  ProcessResult py = RunProcess("python3",
                                {"-c",
                                 "import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                                 "assert z.testzip() is None; print(sorted(z.namelist()))",
                                 zip},
                                dir.path());
  EXPECT_EQ(py.exit_status, 0) << py.err;
  // The zip engine reads the parts where they lie, CRCs checked.
  std::vector<std::string> parts;
  for (const Piece& p : pieces) parts.push_back(dir / ("plain/" + p.name));
  ZipReader reader(parts);
  std::vector<std::string> names = reader.EntryNames();
  ASSERT_EQ(names.size(), 3u);
  for (size_t i = 0; i < names.size(); ++i) {
    reader.Extract(i, dir / ("engine-" + std::to_string(i)));
    EXPECT_TRUE(ReadFile(dir / ("engine-" + std::to_string(i))) == originals[names[i]]) << names[i];
    EXPECT_EQ(reader.EntryTime(i), kTime) << names[i];
  }
}

TEST_F(ZipPartsTest, AnEncryptedArchiveOpensWithItsPasswordOnly) {
  std::vector<Piece> pieces;
  std::string zip = Pack(dir / "aes", 65536, "pw-1234", &pieces, false);
  EXPECT_EQ(RunProcess("7z", {"x", "-ppw-1234", "-o" + (dir / "7z"), zip}, dir.path()).exit_status,
            0);
  ExpectFiles(dir / "7z");
  fs::create_directories(dir / "bsdtar");
  ProcessResult tar = RunProcess(
      "bsdtar", {"-x", "--passphrase", "pw-1234", "-C", dir / "bsdtar", "-f", zip}, dir.path());
  EXPECT_EQ(tar.exit_status, 0) << tar.err;
  ExpectFiles(dir / "bsdtar");
  EXPECT_NE(RunProcess("7z", {"t", "-pwrong", zip}, dir.path()).exit_status, 0);
  EXPECT_NE(RunProcess("unzip", {"-t", zip}, dir.path()).exit_status, 0);
  std::string joined = ReadFile(zip);
  const std::string& big = originals["Morvessa_05122026_2300.BAK"];
  for (size_t at = 0; at + 64 <= big.size(); at += 997)
    ASSERT_EQ(joined.find(big.substr(at, 64)), std::string::npos) << "in the clear at " << at;
  std::vector<std::string> parts;
  for (const Piece& p : pieces) parts.push_back(dir / ("aes/" + p.name));
  ZipReader reader(parts);
  reader.SetPassword("pw-1234");
  for (size_t i = 0; i < reader.EntryNames().size(); ++i) reader.Check(i);
  // A flipped byte of the ciphertext fails the entry's authentication code.
  joined[30 + 26 + 11 + 18 + 1000] ^= 1;
  WriteFile(dir / "flipped.zip", joined);
  EXPECT_NE(RunProcess("7z", {"t", "-ppw-1234", dir / "flipped.zip"}, dir.path()).exit_status, 0);
}

TEST_F(ZipPartsTest, AnArchiveOfExactlyWholePartsEndsWithAnEmptyOne) {
  std::string once = ReadFile(Pack(dir / "once", 1u << 30, ""));
  std::vector<Piece> pieces;
  Pack(dir / "exact", once.size() / 2 + once.size() % 2, "", &pieces);
  if (once.size() % 2 == 0) {
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[2].size, 0u);
  }
  Pack(dir / "whole", once.size(), "", &pieces);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[1].size, 0u);
}

TEST_F(ZipPartsTest, AFailureRemovesEveryPartMade) {
  // Part 3 cannot be created: a folder has its name.
  fs::create_directories(dir / "out/QX7BACKUP-00001_003.LZX");
  uint16_t count = 0;
  try {
    PackZipIntoParts(dir / "out/QX7BACKUP-00001", paths, 65536, "", true, count);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("QX7BACKUP-00001_003.LZX"), std::string::npos) << e.what();
  }
  EXPECT_EQ(count, 3u) << "the index of the part that failed";
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir / "out")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"QX7BACKUP-00001_003.LZX"});
  // A file missing altogether fails before any part is written.
  fs::remove_all(dir / "out");
  fs::create_directories(dir / "out");
  paths.push_back(dir / "src/missing.BAK");
  EXPECT_THROW(PackZipIntoParts(dir / "out/QX7BACKUP-00001", paths, 65536, "", true, count), Error);
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

// Past 4 GiB: an entry larger than a 32-bit size, and one that starts past a
// 32-bit offset, need Zip64 records. A sparse file stands in for a big
// backup (it reads as zeros and takes no room); the parts are real.
TEST(ZipPartsBig, PastFourGibibytesTheArchiveTakesZip64AndStillReads) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "4 GiB through the sanitizers: the plain pass covers it";
#endif
  TempDir dir;
  const uint64_t big = (4ull << 30) + 300 * 1048576 + 12345;
  fs::create_directories(dir / "src");
  { std::ofstream(dir / "src/big.BAK"); }
  fs::resize_file(dir / "src/big.BAK", big);
  WriteFile(dir / "src/small.BAK", "the last file of the set");
  fs::create_directories(dir / "out");
  uint16_t count = 0;
  std::vector<Piece> pieces =
      PackZipIntoParts(dir / "out/QX7BACKUP-00001", {dir / "src/big.BAK", dir / "src/small.BAK"},
                       kZipPartSize, "", false, count);
  ASSERT_EQ(pieces.size(), big / kZipPartSize + 1);
  // Readers take the parts as they lie: 7-Zip as the volumes of a split
  // file, Python through a file object that joins them.
  std::vector<std::string> parts;
  for (size_t i = 0; i < pieces.size(); ++i) {
    parts.push_back(dir / ("out/" + pieces[i].name));
    fs::create_symlink(parts.back(),
                       dir / ("joined.zip." + text::ZeroPad(static_cast<long long>(i + 1), 3)));
  }
  ProcessResult seven = RunProcess("7z", {"t", dir / "joined.zip.001"}, dir.path());
  EXPECT_EQ(seven.exit_status, 0) << seven.out;
  EXPECT_TRUE(text::Contains(seven.out, "Everything is Ok")) << seven.out;
  std::vector<std::string> python{"-c", R"(
import os, sys, zipfile
class Joined:
    def __init__(self, paths):
        self.files = [open(p, 'rb') for p in paths]
        self.sizes = [os.path.getsize(p) for p in paths]
        self.total, self.pos = sum(self.sizes), 0
    def seekable(self): return True
    def tell(self): return self.pos
    def seek(self, offset, whence=0):
        self.pos = [offset, self.pos + offset, self.total + offset][whence]
        return self.pos
    def read(self, n=-1):
        n = self.total - self.pos if n is None or n < 0 else n
        out = b''
        while n > 0 and self.pos < self.total:
            i, start = 0, 0
            while start + self.sizes[i] <= self.pos:
                start += self.sizes[i]
                i += 1
            self.files[i].seek(self.pos - start)
            chunk = self.files[i].read(min(n, self.sizes[i] - (self.pos - start)))
            out, self.pos, n = out + chunk, self.pos + len(chunk), n - len(chunk)
        return out
z = zipfile.ZipFile(Joined(sys.argv[1:]))
for i in z.infolist(): print(i.filename, i.file_size, i.header_offset > 0xFFFFFFFF)
print(z.read('small.BAK').decode())
)"};
  python.insert(python.end(), parts.begin(), parts.end());
  ProcessResult py = RunProcess("python3", python, dir.path());
  EXPECT_EQ(py.exit_status, 0) << py.err;
  EXPECT_EQ(py.out, "big.BAK " + std::to_string(big) +
                        " False\nsmall.BAK 24 True\nthe last file of the set\n");
  // And the zip engine, which restores and verifies.
  ZipReader reader(parts);
  ASSERT_EQ(reader.EntryNames(), (std::vector<std::string>{"big.BAK", "small.BAK"}));
  reader.Extract(1, dir / "small.out");
  EXPECT_EQ(ReadFile(dir / "small.out"), "the last file of the set");
}

}  // namespace
}  // namespace kestrune
