/*
 * Checks the INI reader against the lookup rules of the profile service. Section and key names
 * match while ignoring case and surrounding blanks. A value loses one pair of matching quotes, and
 * the first of duplicate keys wins. A missing section, key or file gives the default. A
 * Windows-1252 key matches its UTF-8 name, and long values are cut.
 */
#include "platform/ini.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(Ini, LookupRulesOfTheProfileService) {
  IniFile ini = IniFile::Parse(
      "; comment\r\n"
      "[setup]\r\n"
      "7zipModo=S\r\n"
      "  Quoted = \"  two words \"  \r\n"
      "Single='x'\r\n"
      "Lone=\"x\r\n"
      "Equals=a=b\r\n"
      "Twice=first\r\n"
      "Twice=second\r\n"
      "[Other]\r\n"
      "7zipModo=N\r\n");
  EXPECT_EQ(ini.ReadString("Setup", "7zipModo ", "N"), "S");  // case and blanks ignored
  // Blanks inside the quotes survive; only those outside them, around the key and value, are
  // dropped.
  EXPECT_EQ(ini.ReadString(" SETUP ", "quoted", ""), "  two words ");
  EXPECT_EQ(ini.ReadString("Setup", "Single", ""), "x");
  // An opening quote with no closing partner is kept as part of the value.
  EXPECT_EQ(ini.ReadString("Setup", "Lone", ""), "\"x");
  // Only the first equals sign splits the key from the value.
  EXPECT_EQ(ini.ReadString("Setup", "Equals", ""), "a=b");
  EXPECT_EQ(ini.ReadString("Setup", "Twice", ""), "first");
  EXPECT_EQ(ini.ReadString("Setup", "Missing", "dflt"), "dflt");
  EXPECT_EQ(ini.ReadString("Nowhere", "7zipModo", "dflt"), "dflt");
  EXPECT_EQ(ini.ReadString("Other", "7zipModo", ""), "N");
}

TEST(Ini, Windows1252FileMatchesTheUtf8KeyName) {
  // The byte \xF1 is not valid UTF-8 on its own, so the key is read as Windows-1252 before it is
  // matched.
  IniFile ini = IniFile::Parse("[Setup]\r\nTama\xF1oParte=20\r\n");
  EXPECT_EQ(ini.ReadString("Setup", "TamañoParte", "50"), "20");
}

TEST(Ini, ValuesAreCutAt2047Characters) {
  IniFile ini = IniFile::Parse("[S]\nK=" + std::string(3000, 'v') + "\n");
  EXPECT_EQ(ini.ReadString("S", "K", "").size(), 2047u);
}

TEST(Ini, MissingFileGivesDefaults) {
  // An unreadable path gives an empty file rather than an error, so every lookup falls back to its
  // default.
  IniFile ini = IniFile::Load("/nonexistent/kestrune.ini");
  EXPECT_EQ(ini.ReadString("Setup", "7zipModo ", "N"), "N");
}

}  // namespace
}  // namespace kestrune
