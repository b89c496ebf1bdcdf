/*
 * Tests JudgeEarlierPieces, which groups the pieces an earlier run left on disk, together with the
 * bucket's listing for one folder, into sets by backup number. For each set it reports four
 * things. It says whether listed and local pieces together make a complete set for the part size,
 * and whether every piece is on disk. It lists the local files already delivered at the same size
 * as leftovers, and the pieces still to deliver.
 */
#include "catalogue/earlier_pieces.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

constexpr uint64_t kPart = 1000;  // the zip part size of these cases

// The name is placed under ABCDE/, the folder the cases judge, with time and ETag left empty.
ListedObject Listed(const std::string& name, uint64_t size) {
  return {"ABCDE/" + name, "", size, "", true, ""};
}

// What an earlier version leaves: the pieces it had not delivered yet, and
// stubs it never removed; judged with what the bucket lists.
TEST(EarlierPieces, AdoptedRemovedOrSetAside) {
  // complete counts the bucket's pieces too. Parts must run from 001 with no gap, each earlier one
  // full and the last shorter than kPart. A local piece whose listed copy differs in size stays
  // undelivered.
  struct Case {
    const char* what;
    std::vector<LocalPiece> local;
    std::vector<ListedObject> listed;
    bool complete;
    bool whole_on_disk;
    std::vector<std::string> leftovers;
    size_t undelivered;
  } cases[] = {
      {"a set whole on disk",
       {{"QX7BACKUP-00001_001.LZX", 1000}, {"QX7BACKUP-00001_002.LZX", 10}},
       {},
       true,
       true,
       {},
       2},
      {"the rest of a set the bucket began",
       {{"QX7BACKUP-00002_002.LZX", 1000}, {"QX7BACKUP-00002_003.LZX", 5}},
       {Listed("QX7BACKUP-00002_001.LZX", 1000)},
       true,
       false,
       {},
       2},
      {"a set cut short",
       {{"QX7BACKUP-00003_001.LZX", 1000}, {"QX7BACKUP-00003_002.LZX", 1000}},
       {},
       false,
       true,
       {},
       2},
      {"a gap no listing fills",
       {{"QX7BACKUP-00004_001.LZX", 1000}, {"QX7BACKUP-00004_003.LZX", 4}},
       {},
       false,
       true,
       {},
       2},
      {"a delivered stub left behind",
       {{"QX7BACKUP-00005.exe", 300}},
       {Listed("QX7BACKUP-00005.exe", 300), Listed("QX7BACKUP-00005.7z.001", 4096)},
       true,
       false,
       {"QX7BACKUP-00005.exe"},
       0},
      {"a piece the bucket holds cut short",
       {{"QX7BACKUP-00006_001.LZX", 1000}, {"QX7BACKUP-00006_002.LZX", 20}},
       {Listed("QX7BACKUP-00006_001.LZX", 1000), Listed("QX7BACKUP-00006_002.LZX", 7)},
       true,
       true,
       {"QX7BACKUP-00006_001.LZX"},
       1},
      {"7-Zip volumes after a delivered stub",
       {{"QX7BACKUP-00007.7z.002", 4096}, {"QX7BACKUP-00007.7z.003", 9}},
       {Listed("QX7BACKUP-00007.exe", 300), Listed("QX7BACKUP-00007.7z.001", 4096)},
       true,
       false,
       {},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<EarlierSet> sets = JudgeEarlierPieces(c.local, c.listed, "ABCDE/", kPart);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].complete, c.complete);
    EXPECT_EQ(sets[0].whole_on_disk, c.whole_on_disk);
    EXPECT_EQ(sets[0].leftovers, c.leftovers);
    EXPECT_EQ(sets[0].undelivered.size(), c.undelivered);
  }
  // Sets are told apart by number; another installation's keys count for nothing.
  std::vector<EarlierSet> two = JudgeEarlierPieces(
      {{"QX7BACKUP-00008_002.LZX", 3}, {"QX7BACKUP-00009_001.LZX", 3}},
      {{"ABCDF/QX7BACKUP-00008_001.LZX", "", 1000, "", true, ""}}, "ABCDE/", kPart);
  // Set 8 comes first. Its only listed part lies under ABCDF/ and counts for nothing, so set 8
  // lacks part 1, while set 9's one short part is whole.
  ASSERT_EQ(two.size(), 2u);
  EXPECT_FALSE(two[0].complete);
  EXPECT_TRUE(two[1].complete);
}

}  // namespace
}  // namespace kestrune
