// Whether new backup files look like the ones before: the figures of a
// database backup, of the same bytes encrypted, and the rule's edges.
#include "localfiles/sampling.h"

#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

// Something like a database backup: a format's header, then pages of
// records that compress.
std::string DatabaseLike(size_t size, unsigned seed) {
  std::string out = "TAPE";
  out.resize(16, '\0');
  while (out.size() < size) {
    out += "INSERT row " + std::to_string(seed++ % 1000) + " customer Ana López 12.50 EUR;\n";
  }
  out.resize(size);
  return out;
}

TEST(Sampling, ADatabaseBackupCompressesAndShowsItsFormatAndEncryptedBytesDoNot) {
  testing::TempDir dir;
  std::string plain = DatabaseLike(3 << 20, 1);
  testing::WriteFile(dir / "a.bak", plain);
  FileFigures a = MeasureFile(dir / "a.bak");
  EXPECT_EQ(a.name, "a.bak");
  EXPECT_LE(a.ratio_permille, kCompressible);
  EXPECT_EQ(a.header_class.size(), 8u);
  // The same file as ransomware leaves it: random bytes of the same size.
  testing::WriteFile(dir / "a.bak", testing::PseudoRandomBytes(plain.size(), 7));
  FileFigures encrypted = MeasureFile(dir / "a.bak");
  EXPECT_GE(encrypted.ratio_permille, kIncompressible);
  EXPECT_EQ(encrypted.header_class, "");
  EXPECT_NE(encrypted.header_hash, a.header_hash);
  EXPECT_NE(LooksEncrypted({a}, {encrypted}), "");
  EXPECT_EQ(LooksEncrypted({a}, {a}), "");
  // A file smaller than the samples, and an empty one.
  testing::WriteFile(dir / "small.bak", "TAPEsmall");
  EXPECT_EQ(MeasureFile(dir / "small.bak").header_class, a.header_class);
  testing::WriteFile(dir / "empty.bak", "");
  EXPECT_EQ(MeasureFile(dir / "empty.bak").ratio_permille, 1000);
}

TEST(Sampling, TheRuleAtAndOnBothSidesOfItsEdges) {
  auto f = [](int ratio, const char* cls) { return FileFigures{"n.bak", ratio, cls, "h"}; };
  struct Case {
    const char* what;
    std::vector<FileFigures> baseline, now;
    bool flagged;
  } cases[] = {
      {"no baseline", {}, {f(1000, "")}, false},
      {"compressible at the edge, then incompressible at its edge", {f(800, "")}, {f(950, "")}, true},
      {"a baseline one per mille looser", {f(801, "")}, {f(1000, "")}, false},
      {"new files one per mille short of incompressible", {f(300, "")}, {f(949, "")}, false},
      {"one of three new files", {f(300, ""), f(500, "")}, {f(300, ""), f(990, ""), f(400, "")}, true},
      {"incompressible all along (what the tests upload)", {f(1000, "")}, {f(1000, "")}, false},
      {"a format every baseline file had disappears", {f(1000, "c1"), f(1000, "c1")}, {f(1000, "")}, true},
      {"another format", {f(1000, "c1")}, {f(1000, "c2")}, true},
      {"one new file keeps it", {f(1000, "c1")}, {f(1000, "c2"), f(1000, "c1")}, false},
      {"the baseline files differ among themselves", {f(1000, "c1"), f(1000, "c2")}, {f(1000, "")}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!LooksEncrypted(c.baseline, c.now).empty(), c.flagged) << c.what;
  }
}

// The tests' own backups (pseudo-random bytes, seeded with the day the
// name carries, DDMMYYYY, or a small number) never show a format, so no
// ordinary test run is flagged. About 1 in 1,000 random files would.
TEST(Sampling, TheTestsOwnBackupsShowNoFormat) {
  std::vector<unsigned> seeds;
  for (unsigned small = 0; small <= 200; ++small) seeds.push_back(small);
  for (unsigned month : {11u, 12u}) {
    for (unsigned day = 1; day <= 31; ++day) seeds.push_back(day * 1000000 + month * 10000 + 2026);
  }
  for (unsigned day = 1; day <= 31; ++day) seeds.push_back(day * 1000000 + 10000 + 2027);
  for (unsigned seed : seeds) {
    EXPECT_EQ(FiguresOf("x", testing::PseudoRandomBytes(16, seed), {}).header_class, "") << seed;
  }
}

}  // namespace
}  // namespace kestrune
