// When a backup file counts as finished, and which files a run packs: the
// pure rules, at and on both sides of their edges.
#include "localfiles/settle.h"

#include <gtest/gtest.h>

#include "localfiles/selection.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

// A fixed "now" in nanoseconds keeps the cases independent of the clock; kSecond converts the
// cases' seconds to the same unit.
constexpr int64_t kNow = 1797200000LL * 1000000000LL;  // ns since 1970
constexpr int64_t kSecond = 1000000000LL;

TEST(SettleRule, ASettledFileIsQuietOnDiskAndInTheRunsOwnLooks) {
  SettleRule rule;  // 30 s quiet, 1 s re-check
  struct Case {
    const char* name;
    int64_t modified_ago_s;  // negative: in the future
    int64_t unchanged_ms;
    bool held;
    bool settled;
  };
  // The cases show that a file settles in two ways. It can have a modification time at least 30 s
  // old and stay unchanged for at least 1000 ms, or it can stay unchanged for at least 30000 ms
  // whatever its time says, which covers a future time. For example, a file written 29 s ago fails
  // the first test but passes the second once it is seen unchanged for 30000 ms. A file held open
  // never settles.
  const Case cases[] = {
      {"an old file, re-checked", 3600, 1000, false, true},
      {"re-check one ms short", 3600, 999, false, false},
      {"written 30 s ago", 30, 1000, false, true},
      {"written 29 s ago", 29, 1000, false, false},
      {"written 29 s ago, seen unchanged 30 s", 29, 30000, false, true},
      {"a time in the future, seen unchanged 29.9 s", -7200, 29999, false, false},
      {"a time in the future, seen unchanged 30 s", -7200, 30000, false, true},
      {"held open by a writer", 3600, 60000, true, false},
  };
  for (const Case& c : cases) {
    // The FileLook holds a size of 1000 bytes, a modification time in nanoseconds, and the
    // held-open flag.
    files::FileLook look{1000, kNow - c.modified_ago_s * kSecond, c.held};
    // An empty reason means settled; any text is the reason the file is not settled yet.
    EXPECT_EQ(UnsettledReason(look, c.unchanged_ms, kNow, rule).empty(), c.settled) << c.name;
  }
  // With quiet_seconds at 0, a file modified at the very instant still settles once it is seen
  // unchanged for 1000 ms.
  rule.quiet_seconds = 0;
  files::FileLook just_now{1000, kNow, false};
  EXPECT_EQ(UnsettledReason(just_now, 1000, kNow, rule), "")
      << "SettleSeconds=0: the re-check alone";
}

TEST(SettleWatch, AChangeOfSizeOrTimeStartsTheQuietSpanAgain) {
  testing::TempDir dir;
  std::string path = dir / "a.bak";
  testing::WriteFile(path, "12345");
  SettleWatch watch;
  EXPECT_FALSE(watch.Seen(path));
  watch.Look(path, 1000);
  // Two looks 1500 ms apart with nothing changed count 1500 ms unchanged. Growing the file to 6
  // bytes resets the count to 0 at the next look.
  watch.Look(path, 2500);
  EXPECT_EQ(watch.UnchangedMs(path, 2500), 1500);
  testing::WriteFile(path, "123456");
  watch.Look(path, 3000);
  EXPECT_EQ(watch.UnchangedMs(path, 3000), 0);
  EXPECT_EQ(watch.Latest(path).size, 6u);
  // Looking at a file that does not exist throws.
  EXPECT_THROW(watch.Look(dir / "gone.bak", 3000), std::exception);
}

TEST(SettleRule, APackedFileThatChangedIsNamedWithWhat) {
  files::FileLook before{1000, kNow, false};
  // Each kind of change gets its own message. A size change gives both sizes, a new time with the
  // same size gives its own wording, and a file now held open gives a non-empty reason.
  EXPECT_EQ(ChangedWhilePacked(before, before), "");
  EXPECT_EQ(ChangedWhilePacked(before, {1500, kNow + 1, false}),
            "medía 1000 bytes y ahora mide 1500");
  EXPECT_EQ(ChangedWhilePacked(before, {1000, kNow + 1, false}),
            "se modificó mientras se empaquetaba");
  EXPECT_NE(ChangedWhilePacked(before, {1000, kNow, true}), "");
}

TEST(SelectCandidates, TheThreeNewestNotPackedAndThosePackedOtherThanTheyAre) {
  const std::vector<std::string> found = {"/b/A_01122026_2300.BAK", "/b/A_02122026_2300.BAK",
                                          "/b/A_03122026_2300.BAK", "/b/A_04122026_2300.BAK",
                                          "/b/A_05122026_2300.BAK"};
  std::map<std::string, ArchivedFile> now = {
      {"/b/A_03122026_2300.BAK", {"A_03122026_2300.BAK", 300, 30}},
      {"/b/A_04122026_2300.BAK", {"A_04122026_2300.BAK", 400, 40}},
      {"/b/A_05122026_2300.BAK", {"A_05122026_2300.BAK", 500, 50}}};
  auto describe = [&](const std::string& p) -> std::optional<ArchivedFile> {
    auto f = now.find(p);
    return f == now.end() ? std::nullopt : std::optional<ArchivedFile>(f->second);
  };
  // 01 to 04 packed; record 7 saw 03 and 04 truncated, record 9 (newer)
  // saw 04 whole again; the oldest, changed, is no candidate.
  auto packed = [](const std::string& p) { return p != "/b/A_05122026_2300.BAK"; };
  PieceSet seven{"QX7BACKUP-00007",
                 {},
                 {},
                 {{"A_03122026_2300.BAK", 100, 30},
                  {"A_04122026_2300.BAK", 100, 40},
                  {"A_01122026_2300.BAK", 1, 1}},
                 {}};
  PieceSet nine{"QX7BACKUP-00009", {}, {}, {{"A_04122026_2300.BAK", 400, 40}}, {}};
  // 05 is not packed, so it comes first with no change noted. 03's newest listing, in record
  // seven, says 100 bytes while it now measures 300. 04 matches record nine in both size and time,
  // so it is left out.
  std::vector<Candidate> c = SelectCandidates(found, packed, {nine, seven}, describe);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].path, "/b/A_05122026_2300.BAK");
  EXPECT_EQ(c[0].changed, "");
  EXPECT_EQ(c[1].path, "/b/A_03122026_2300.BAK");
  EXPECT_EQ(c[1].changed, "mide 300 bytes y su registro dice 100");

  // Same size, another time; no record at all; fewer than three files.
  now["/b/A_04122026_2300.BAK"].modified = 41;
  // With only record nine, 04's time of 41 differs from its record's 40. 03, listed by no record,
  // is not returned. With no records at all, only the unpacked 05 remains.
  c = SelectCandidates(found, packed, {nine}, describe);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].changed, "su hora de modificación no es la de su registro");
  EXPECT_EQ(SelectCandidates(found, packed, {}, describe).size(), 1u);
  EXPECT_EQ(SelectCandidates({found[4]}, packed, {}, describe).size(), 1u);
}

}  // namespace
}  // namespace kestrune
