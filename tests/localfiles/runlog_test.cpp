#include "localfiles/runlog.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using testing::ReadFile;
using testing::TempDir;

using testing::At;

TEST(RunLog, CreatedOnceThenAppendedWithTimestampedCrLfLines) {
  TempDir dir;
  { RunLog(dir.path()).WriteLine(At(2026, 12, 31, 23, 59, 59), "Asignando espacio..."); }
  { RunLog(dir.path()).WriteLine(At(2026, 12, 7, 9, 5, 7), "Comprimiendo archivos..."); }
  EXPECT_EQ(ReadFile(dir / kRunLogName),
            "31/12/2026 23:59:59 Asignando espacio...\r\n"
            "07/12/2026 09:05:07 Comprimiendo archivos...\r\n");
  EXPECT_EQ(RunLogLine(At(2026, 12, 7, 23, 5, 10), "Folder: ABCDE"),
            "07/12/2026 23:05:10 Folder: ABCDE\r\n");
}

TEST(Ledger, BlocksAndLookups) {
  TempDir dir;
  const std::string a = "/resp/B_06122026_2300.BAK", b = "/resp/B_07122026_2300.BAK";
  EXPECT_FALSE(encuentra_archivo_subido(dir.path(), a));  // no ledger yet

  AppendLedgerBlock(dir.path(), LedgerBlock(At(2026, 12, 7, 9, 5, 7), {a, b}));
  AppendLedgerBlock(dir.path(), LedgerBlock(At(2026, 12, 8, 0, 0, 0), {}));
  EXPECT_EQ(ReadFile(dir / kLedgerName), "Fecha: 07/12/2026 9:05:07\r\n" + a + "\r\n" + b +
                                             "\r\n"
                                             "Fecha: 08/12/2026\r\n");

  struct Case {
    std::string path;
    bool found;
  } cases[] = {{a, true},
               {b, true},
               {"/resp/b_07122026_2300.bak", false},  // letter case matters
               {"/resp/B_07122026_23", true},         // a recorded path that begins with it
               {"/resp/B_08122026_2300.BAK", false}};
  for (const Case& c : cases)
    EXPECT_EQ(encuentra_archivo_subido(dir.path(), c.path), c.found) << c.path;
}

// A block cut short (a full disk, a kill) leaves a last line without its
// line end: it names nothing, the next block starts on a line of its own,
// and only a whole block counts as written.
TEST(Ledger, ACutBlockNamesNothingAndIsNeverGluedOnto) {
  TempDir dir;
  const std::string a = "/resp/B_06122026_2300.BAK", b = "/resp/B_07122026_2300.BAK";
  std::vector<std::string> block = LedgerBlock(At(2026, 12, 7, 9, 5, 7), {a, b});
  std::string whole = "Fecha: 07/12/2026 9:05:07\r\n" + a + "\r\n" + b + "\r\n";
  for (size_t cut : {size_t{3}, whole.find(b) + 10, whole.size() - 2, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    testing::WriteFile(dir / kLedgerName, whole.substr(0, cut));
    std::string text = ReadFile(dir / kLedgerName);
    EXPECT_FALSE(LedgerListsPath(text, b)) << "a cut path is no path";
    EXPECT_FALSE(LedgerHoldsBlock(text, block));
    AppendLedgerBlock(dir.path(), block);
    text = ReadFile(dir / kLedgerName);
    EXPECT_TRUE(LedgerHoldsBlock(text, block));
    EXPECT_TRUE(LedgerListsPath(text, b));
    EXPECT_TRUE(text::EndsWith(text, "\r\n" + whole)) << text;
  }
  // A block whose lines appear only inside other lines is not there.
  testing::WriteFile(dir / kLedgerName, "xFecha: 07/12/2026 9:05:07\r\n" + a + "\r\n" + b + "\r\n");
  EXPECT_FALSE(LedgerHoldsBlock(ReadFile(dir / kLedgerName), block));
}

}  // namespace
}  // namespace kestrune
