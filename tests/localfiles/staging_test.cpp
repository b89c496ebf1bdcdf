#include "localfiles/staging.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "localfiles/runlog.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A staged set of two parts, as packing leaves it before it is marked complete.
PieceSet StageTwoParts(Staging& staging, const std::string& base = "QX7BACKUP-00003") {
  PieceSet set{
      base, {}, {"Fecha: 13/12/2026 10:00:00", "/resp/Morvessa_13122026_2300.BAK"}, {}, {}};
  for (int i = 1; i <= 2; ++i) {
    std::string name = base + "_00" + std::to_string(i) + ".LZX";
    WriteFile(staging.Path(name), "part " + std::to_string(i));
    set.pieces.push_back(DescribeFile(staging.Path(name)));
  }
  WriteFile(staging.Path(base + ".LZX"), "the unsplit archive");
  return set;
}

TEST(Staging, APublishedSetAppearsWholeWithItsRecord) {
  TempDir backups;
  auto staging = Staging::Create(backups.path());
  PieceSet set = StageTwoParts(*staging);
  EXPECT_EQ(set.pieces[0].md5, crypto::HexLower(crypto::Md5("part 1")));
  EXPECT_THROW(staging->Publish(), Error) << "not complete yet";
  staging->MarkComplete(set);
  staging->Publish();
  EXPECT_EQ(Entries(backups.path()),
            (std::vector<std::string>{"QX7BACKUP-00003.set", "QX7BACKUP-00003_001.LZX",
                                      "QX7BACKUP-00003_002.LZX"}));
  std::vector<PieceSet> pending = PendingSets(backups.path());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].pieces.size(), 2u);
  EXPECT_EQ(HighestPendingNumber(backups.path()), 3);
  EXPECT_EQ(PieceProblem(DescribeFile(backups / "QX7BACKUP-00003_001.LZX"), pending[0].pieces[0]),
            "");
  WriteFile(backups / "QX7BACKUP-00003_002.LZX", "part X");
  EXPECT_EQ(PieceProblem(DescribeFile(backups / "QX7BACKUP-00003_002.LZX"), pending[0].pieces[1]),
            "su MD5 no es el de su registro");
  WriteFile(backups / "QX7BACKUP-00003_002.LZX", "part 22");
  EXPECT_EQ(PieceProblem(DescribeFile(backups / "QX7BACKUP-00003_002.LZX"), pending[0].pieces[1]),
            "mide 7 bytes y su registro dice 6");
}

TEST(Staging, AnAbandonedStagingLeavesNothingButACompleteSet) {
  TempDir backups;
  {
    auto staging = Staging::Create(backups.path());
    StageTwoParts(*staging);
  }
  EXPECT_TRUE(Entries(backups.path()).empty());
  // Once complete, a set outlives a failure of its own run (a ledger or a
  // publish that fails): the next run's recovery publishes it.
  TempDir program;
  {
    auto staging = Staging::Create(backups.path());
    staging->MarkComplete(StageTwoParts(*staging));
  }
  EXPECT_EQ(Entries(backups.path()).size(), 1u) << "the staging folder stays";
  Recovery done = RecoverBackupFolder(backups.path(), "QX7", program.path());
  EXPECT_EQ(done.published, std::vector<std::string>{"QX7BACKUP-00003"});
  EXPECT_EQ(done.ledgered, std::vector<std::string>{"QX7BACKUP-00003"});
  EXPECT_EQ(Entries(backups.path()),
            (std::vector<std::string>{"QX7BACKUP-00003.set", "QX7BACKUP-00003_001.LZX",
                                      "QX7BACKUP-00003_002.LZX"}));
}

// The instants at which a run can die while it makes a set, and what the
// next run's recovery finds: a complete set is published, anything else goes.
TEST(Recovery, FinishesCompleteSetsAndRemovesTheRest) {
  struct Case {
    const char* instant;
    int moved_before_death;  // pieces already published; -1: not marked complete
    bool record_moved;
    bool published;
  } cases[] = {
      {"while packing", -1, false, false},
      {"after the record, before the ledger", 0, false, true},
      {"half-way through publishing", 1, false, true},
      {"after the pieces, before the record", 2, false, true},
      {"after the record, before removing the folder", 2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instant);
    TempDir backups;
    std::string staging_folder;
    {
      auto staging = Staging::Create(backups.path());
      staging_folder = staging->folder();
      PieceSet set = StageTwoParts(*staging);
      if (c.moved_before_death >= 0) staging->MarkComplete(set);
      for (int i = 0; i < c.moved_before_death; ++i) {
        files::RenameFile(staging->Path(set.pieces[static_cast<size_t>(i)].name),
                          backups / set.pieces[static_cast<size_t>(i)].name);
      }
      if (c.record_moved)
        files::RenameFile(staging->Path("QX7BACKUP-00003.set"), backups / "QX7BACKUP-00003.set");
      // The program dies here: nothing of the object's own clean-up happens.
      fs::copy(staging_folder, backups / "dead", fs::copy_options::recursive);
    }
    fs::remove_all(staging_folder);  // a complete set's folder outlives the object
    fs::rename(backups / "dead", staging_folder);
    TempDir program;
    Recovery done = RecoverBackupFolder(backups.path(), "QX7", program.path());
    EXPECT_FALSE(fs::exists(staging_folder));
    if (c.published && !c.record_moved) {
      EXPECT_EQ(done.published, std::vector<std::string>{"QX7BACKUP-00003"});
    }
    // A folder from which nothing was left to publish is simply removed.
    EXPECT_EQ(done.discarded.size(), c.published && !c.record_moved ? 0u : 1u);
    std::vector<std::string> expected;
    if (c.published) {
      expected = {"QX7BACKUP-00003.set", "QX7BACKUP-00003_001.LZX", "QX7BACKUP-00003_002.LZX"};
    }
    EXPECT_EQ(Entries(backups.path()), expected);
    if (c.published) {
      EXPECT_EQ(ReadFile(backups / "QX7BACKUP-00003_002.LZX"), "part 2");
      EXPECT_EQ(PendingSets(backups.path()).at(0).pieces.size(), 2u);
      // The set's files are the ledger's now: the run died before it wrote them.
      EXPECT_EQ(ReadFile(program / kLedgerName),
                "Fecha: 13/12/2026 10:00:00\r\n/resp/Morvessa_13122026_2300.BAK\r\n");
    } else {
      EXPECT_FALSE(fs::exists(program / kLedgerName));
    }
  }
}

TEST(Recovery, RemovesOnlyTheProgramsOwnLeftovers) {
  TempDir backups;
  for (const char* name :
       {"QX7BACKUP-00004.LZX", "QX7BACKUP-00004.LZX.a1b2c3", "QX7BACKUP-00004.exe.002.tmp",
        "QX7BACKUP-00004_001.LZX", "Morvessa_07122026_2300.BAK", "QX7BACKUP-notes.txt",
        "OTHERBACKUP-00001.LZX", "QX7BACKUP-00005.set"}) {
    WriteFile(backups / name, "x");
  }
  // The record of number 5 lists a part that was delivered and deleted.
  WriteFile(backups / "QX7BACKUP-00005.set",
            SetRecordText({"QX7BACKUP-00005",
                           {{"QX7BACKUP-00005_001.LZX", 1, std::string(32, '0'), ""}},
                           {},
                           {},
                           {}}));
  TempDir program;
  Recovery done = RecoverBackupFolder(backups.path(), "QX7", program.path());
  EXPECT_EQ(done.leftovers.size(), 3u);
  EXPECT_EQ(Entries(backups.path()),
            (std::vector<std::string>{"Morvessa_07122026_2300.BAK", "OTHERBACKUP-00001.LZX",
                                      "QX7BACKUP-00004_001.LZX", "QX7BACKUP-notes.txt"}));
  // A piece that no record lists is never taken for a set.
  EXPECT_EQ(StrayPieces(backups.path(), "QX7", PendingSets(backups.path())),
            std::vector<std::string>{"QX7BACKUP-00004_001.LZX"});
}

// The ledger block of a complete set is written exactly once, whatever
// instant the run before died at: before its write, after it, half-way
// through it, or during an earlier recovery's own write. A delivered set's
// record waits for its block.
TEST(Recovery, WritesAMissingLedgerBlockExactlyOnce) {
  const std::string block = "Fecha: 13/12/2026 10:00:00\r\n/resp/Morvessa_13122026_2300.BAK\r\n";
  struct Case {
    const char* instant;
    std::string ledger_before;  // the ledger as the dead run left it
  } cases[] = {
      {"before the ledger's write", "Fecha: 12/12/2026 10:00:00\r\n"},
      {"after the ledger's write", "Fecha: 12/12/2026 10:00:00\r\n" + block},
      {"half-way through the write", "Fecha: 12/12/2026 10:00:00\r\n" + block.substr(0, 40)},
      {"half-way through recovery's write", "Fecha: 12/12/2026 10:00:00\r\n" + block.substr(0, 27)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instant);
    TempDir backups, program;
    {
      auto staging = Staging::Create(backups.path());
      PieceSet set = StageTwoParts(*staging);
      staging->MarkComplete(set);
      staging->Publish();
    }
    testing::WriteFile(program / kLedgerName, c.ledger_before);
    for (int run = 0; run < 2; ++run) RecoverBackupFolder(backups.path(), "QX7", program.path());
    std::string ledger = ReadFile(program / kLedgerName);
    size_t first = ledger.find(block);
    ASSERT_NE(first, std::string::npos) << ledger;
    EXPECT_EQ(ledger.find(block, first + 1), std::string::npos) << "written twice: " << ledger;
    EXPECT_TRUE(text::EndsWith(ledger, "\r\n"));
    EXPECT_EQ(PathsOfPendingSets(backups.path()),
              std::vector<std::string>{"/resp/Morvessa_13122026_2300.BAK"});
  }
  // Delivered: the record goes only once the ledger holds its block.
  TempDir backups, program;
  {
    auto staging = Staging::Create(backups.path());
    staging->MarkComplete(StageTwoParts(*staging));
    staging->Publish();
  }
  fs::remove(backups / "QX7BACKUP-00003_001.LZX");
  fs::remove(backups / "QX7BACKUP-00003_002.LZX");
  fs::create_directory(program / kLedgerName);  // a ledger that cannot be read or written
  Recovery done = RecoverBackupFolder(backups.path(), "QX7", program.path());
  EXPECT_NE(done.ledger_failure, "");
  EXPECT_EQ(Entries(backups.path()), std::vector<std::string>{"QX7BACKUP-00003.set"});
  fs::remove(program / kLedgerName);
  done = RecoverBackupFolder(backups.path(), "QX7", program.path());
  EXPECT_EQ(done.ledger_failure, "");
  EXPECT_TRUE(Entries(backups.path()).empty());
  EXPECT_EQ(ReadFile(program / kLedgerName), block);
}

}  // namespace
}  // namespace kestrune
