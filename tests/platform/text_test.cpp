/*
 * Checks the text helpers. They cover UTF-8 prefixes counted in characters and line splitting over
 * CR, LF and CRLF that stops at a NUL byte. They also cover case-insensitive replacement,
 * Windows-1252 to UTF-8 conversion and minimum-width zero padding. Last come the strip's counter
 * detection and its twenty-cell progress bar.
 */
#include "platform/text.h"

#include "platform/strip.h"

#include <gtest/gtest.h>

namespace kestrune::text {
namespace {

TEST(Text, Utf8PrefixCountsCharactersNotBytes) {
  EXPECT_EQ(Utf8Prefix("ABCDEFGH", 5), "ABCDE");
  EXPECT_EQ(Utf8Prefix("AB", 5), "AB");
  // Each of these letters takes two bytes in UTF-8, so five characters are ten bytes, not five.
  EXPECT_EQ(Utf8Prefix("ÑÁÉÍÓÚ", 5), "ÑÁÉÍÓ");
  EXPECT_EQ(Utf8Prefix("", 5), "");
}

// CRLF is one line end, but LF then CR is two; a final line end adds no empty line, and nothing
// after the first NUL is read.
TEST(Text, SplitLinesAcceptsEveryLineEndAndStopsAtNul) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}},  // LF CR is two line ends in a text file
      {std::string("a\nb\0c\nd", 7), {"a", "b"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitLines(c.input), c.lines) << c.input;
}

TEST(Text, CaseInsensitiveReplaceKeepsTheRest) {
  EXPECT_EQ(ReplaceAllIgnoreCase("2026-12-07T02:30:00.000Z", ".000z", ""), "2026-12-07T02:30:00");
  // Every case variant of the pattern is replaced: both t and T become spaces, and the other
  // letters are untouched.
  EXPECT_EQ(ReplaceAllIgnoreCase("atbT", "t", " "), "a b ");
}

TEST(Text, Windows1252BytesBecomeUtf8) {
  EXPECT_FALSE(IsValidUtf8("Tama\xF1oParte"));
  EXPECT_EQ(Windows1252ToUtf8("Tama\xF1oParte"), "TamañoParte");
  EXPECT_EQ(Windows1252ToUtf8("\x80"), "€");
  EXPECT_TRUE(IsValidUtf8("TamañoParte"));
}

TEST(Text, ZeroPadWritesAtLeastTheWidth) {
  EXPECT_EQ(ZeroPad(1, 5), "00001");
  // The width is a minimum: a number with more digits than the width is never cut.
  EXPECT_EQ(ZeroPad(123456, 5), "123456");
  // The width counts digits only: -3 at width 2 pads the 3 to 03, and the sign goes before it.
  EXPECT_EQ(ZeroPad(-3, 2), "-03");
}

TEST(Strip, CountersAndTheirProgressBar) {
  EXPECT_TRUE(IsCounterText("Bytes subidos: 65536"));
  EXPECT_TRUE(IsCounterText("Bytes leídos: 10"));
  EXPECT_FALSE(IsCounterText("Socket connected"));
  // A label with no number after it is not a counter.
  EXPECT_FALSE(IsCounterText("Bytes subidos: "));
  EXPECT_EQ(ProgressBar(0, 100), "[--------------------]   0%");
  // Twenty cells: 50 of 100 fills 10 of them, and the percentage is right-aligned in three
  // columns.
  EXPECT_EQ(ProgressBar(50, 100), "[##########----------]  50%");
  EXPECT_EQ(ProgressBar(300, 100), "[####################] 100%") << "headers go past the file size";
  // A total of zero shows an empty bar at 0% rather than dividing by zero.
  EXPECT_EQ(ProgressBar(5, 0), "[--------------------]   0%");
}

}  // namespace
}  // namespace kestrune::text
