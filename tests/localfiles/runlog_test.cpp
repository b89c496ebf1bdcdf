#include "localfiles/runlog.h"

#include <gtest/gtest.h>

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

  AppendLedgerBlock(dir.path(), At(2026, 12, 7, 9, 5, 7), {a, b});
  AppendLedgerBlock(dir.path(), At(2026, 12, 8, 0, 0, 0), {});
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

}  // namespace
}  // namespace kestrune
