// The records kept beside the ledger: the newest few, whole, and never a
// name that reaches outside their folder.
#include "localfiles/record_keep.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// The number is zero-padded to five digits, so 14 gives "QX7BACKUP-00014". The set has one part
// and one file.
PieceSet Set(int number) {
  std::string base =
      "QX7BACKUP-" + std::string(5 - std::to_string(number).size(), '0') + std::to_string(number);
  return {base, {{base + "_001.LZX", 10, "", ""}}, {}, {{"a.bak", 5, 6}}, {}};
}

TEST(RecordKeep, TheNewestAreKeptAndARetiredRecordGoesEvenWhenItCannotBeKept) {
  testing::TempDir dir;
  // Fourteen records are kept in turn. Only kKeptRecords of them remain, and backups 00001 and
  // 00002 are not among them.
  for (int n = 1; n <= 14; ++n) KeepRecord(dir.path(), SetRecordText(Set(n)));
  std::vector<PieceSet> kept = KeptRecords(dir.path());
  ASSERT_EQ(kept.size(), kKeptRecords);
  for (const PieceSet& s : kept) EXPECT_GT(s.base, "QX7BACKUP-00002") << s.base;

  std::string record = dir / "QX7BACKUP-00020.set";
  testing::WriteFile(record, SetRecordText(Set(20)));
  // An empty return means success; the record is moved into the "kestrune-registros" subfolder.
  EXPECT_EQ(RetireRecord(dir.path(), record), "");
  EXPECT_FALSE(fs::exists(record));
  EXPECT_TRUE(fs::exists(dir / "kestrune-registros/QX7BACKUP-00020.set"));

  testing::WriteFile(record, "kestrune set 2\r\nbase QX7BACK");  // cut short
  // A truncated record returns error text, but the file is still removed from where it was.
  EXPECT_NE(RetireRecord(dir.path(), record), "");
  EXPECT_FALSE(fs::exists(record));
}

TEST(RecordKeep, ARecordFromTheBucketNamesNoPathOutsideTheKeep) {
  testing::TempDir dir;
  // These bases try to climb out with ".." under either separator, or end in a dot. Each one
  // throws, and nothing is kept or written outside.
  for (const char* base : {"../../evilBACKUP-00001", "..\\evilBACKUP-00001", "CONBACKUP-1."}) {
    PieceSet set = Set(1);
    set.base = base;
    EXPECT_THROW(KeepRecord(dir.path(), SetRecordText(set)), std::exception) << base;
  }
  EXPECT_TRUE(KeptRecords(dir.path()).empty());
  EXPECT_FALSE(fs::exists(dir / "evilBACKUP-00001.set"));
}

}  // namespace
}  // namespace kestrune
