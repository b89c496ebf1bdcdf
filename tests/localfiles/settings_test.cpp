#include "localfiles/settings.h"

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/ini.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::string HostFile(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration>\n" + body +
         "</configuration>\n";
}

TEST(ReadAppSetting, ReadsTheSectionOfTheDocumentElement) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string file;
    std::string expected;
  } cases[] = {
      {"plain", HostFile("<appSettings><add key=\"ultimo_lzx\" value=\"07/12/2026\"/></appSettings>"),
       "07/12/2026"},
      {"last of two wins",
       HostFile("<appSettings><add key=\"ultimo_lzx\" value=\"1\"/><!-- c -->"
                "<add key=\"ultimo_lzx\" value=\"2\"/></appSettings>"),
       "2"},
      {"no section", HostFile("<other/>"), ""},
      {"section in lower case", HostFile("<appsettings><add key=\"ultimo_lzx\" value=\"x\"/></appsettings>"),
       ""},
      {"key case matters", HostFile("<appSettings><add key=\"Ultimo_LZX\" value=\"x\"/></appSettings>"),
       ""},
      {"element name plays no part",
       HostFile("<appSettings><setting key=\"ultimo_lzx\" value=\"y\"/></appSettings>"), "y"},
      {"first section only",
       HostFile("<appSettings/><appSettings><add key=\"ultimo_lzx\" value=\"z\"/></appSettings>"), ""},
      {"Windows-1252 declared",
       "<?xml version=\"1.0\" encoding=\"windows-1252\"?><c><appSettings>"
       "<add key=\"ultimo_lzx\" value=\"Espa\xF1" "a\"/></appSettings></c>",
       "España"},
  };
  for (const Case& c : cases) {
    WriteFile(dir / "config", c.file);
    EXPECT_EQ(ReadAppSetting(dir / "config", "appSettings", "ultimo_lzx"), c.expected) << c.name;
  }
}

TEST(ReadAppSetting, FailsOnMissingBrokenOrValuelessSettings) {
  TempDir dir;
  EXPECT_THROW(ReadAppSetting(dir / "missing", "appSettings", "k"), Error);
  WriteFile(dir / "broken", "<configuration><appSettings>");
  EXPECT_THROW(ReadAppSetting(dir / "broken", "appSettings", "k"), Error);
  WriteFile(dir / "novalue", HostFile("<appSettings><add key=\"k\"/></appSettings>"));
  EXPECT_THROW(ReadAppSetting(dir / "novalue", "appSettings", "k"), Error);
}

TEST(EditaLinea, RewritesEveryMatchingLineAndEndsLinesWithCrLf) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"keeps indentation, element and key",
       "  <add key=\"ultimo_lzx\" value=\"01/01/2020\" />\r\n",
       "  <add key=\"ultimo_lzx\" value=\"07/12/2026\" />\r\n"},
      {"adds the blank before the slash", "<add key=\"ultimo_lzx\" value=\"x\"/>",
       "<add key=\"ultimo_lzx\" value=\"07/12/2026\" />\r\n"},
      {"LF becomes CR LF, final line end added", "a\nb\n<add key=\"ultimo_lzx\" value=\"\"/>",
       "a\r\nb\r\n<add key=\"ultimo_lzx\" value=\"07/12/2026\" />\r\n"},
      {"both matching lines", "ultimo_lzx value=\"a\"\nultimo_lzx value=\"b\"\n",
       "ultimo_lzx value=\"07/12/2026\" />\r\nultimo_lzx value=\"07/12/2026\" />\r\n"},
      {"key without value= stays", "<!-- ultimo_lzx -->\n", "<!-- ultimo_lzx -->\r\n"},
      {"no match still rewrites line ends", "x\ry\n", "x\r\ny\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RewriteSettingLines(c.before, "ultimo_lzx", "07/12/2026"), c.after) << c.name;
  }
}

TEST(EditaLinea, WritesTheFileAndFailsWithoutTouchingIt) {
  TempDir dir;
  WriteFile(dir / "config", "<add key=\"ultimo_lzx\" value=\"old\" />\n");
  edita_linea(dir / "config", "ultimo_lzx", "07/12/2026");
  EXPECT_EQ(ReadFile(dir / "config"), "<add key=\"ultimo_lzx\" value=\"07/12/2026\" />\r\n");
  EXPECT_THROW(edita_linea(dir / "missing", "ultimo_lzx", "x"), Error);
}

TEST(ProfileInteger, DecimalAndHexadecimalForms) {
  struct Case {
    const char* text;
    std::optional<int> value;
  } cases[] = {{"50", 50},     {"0x20", 32},      {"0X20", 32},  {"$20", 32},
               {"-5", -5},     {"0", 0},          {"abc", {}},   {"", {}},
               {"12abc", {}},  {"0x", {}},        {"99999999999", {}},
               {"$FFFFFFFF", -1}, {"2147483647", 2147483647}};
  for (const Case& c : cases) EXPECT_EQ(ParseProfileInteger(c.text), c.value) << c.text;
}

TEST(Credentials, DecodeReadsTheEncodedFormAndRejectsAnythingElse) {
  // "AKID" is 0x41 0x4B 0x49 0x44; XOR 0x40 gives 01 0B 09 04.
  EXPECT_EQ(DecodeCredential("01 0B 09 04"), "AKID");
  EXPECT_EQ(DecodeCredential("01 0b 09 04"), "AKID");
  EXPECT_EQ(EncodeCredential("AKID"), "01 0B 09 04");
  std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  EXPECT_EQ(EncodeCredential(secret).size(), 119u);
  EXPECT_EQ(DecodeCredential(EncodeCredential(secret)), secret);
  for (const char* bad : {"", "01 0B 09 04 ", "01-0B", "0", "GG", "01  0B"}) {
    EXPECT_THROW(DecodeCredential(bad), Error) << bad;
  }
}

TEST(ProgramSettings, DefaultsAndRefusals) {
  IniFile ini = IniFile::Parse("[S3]\nAccessKeyId=01 0B 09 04\nSecretKey=33\n");
  ProgramSettings s = ReadProgramSettings(ini);
  EXPECT_FALSE(s.seven_zip_mode);
  EXPECT_EQ(s.part_size_mb, 50);
  EXPECT_EQ(s.access_key_id, "AKID");
  EXPECT_EQ(s.secret_key, "s");
  EXPECT_EQ(s.s3_host, "s3.amazonaws.com");
  EXPECT_TRUE(s.use_ssl);

  ProgramSettings t = ReadProgramSettings(IniFile::Parse(
      "[setup]\n7zipModo=s\nTamañoParte=abc\n[S3]\nAccessKeyId=01\nSecretKey=33\n"
      "Host=127.0.0.1:9000\nUseSSL=N\n"));
  EXPECT_FALSE(t.seven_zip_mode);  // only an upper-case S selects 7-Zip
  EXPECT_EQ(t.part_size_mb, 50);
  EXPECT_EQ(t.s3_host, "127.0.0.1:9000");
  EXPECT_FALSE(t.use_ssl);
  EXPECT_TRUE(ReadProgramSettings(IniFile::Parse("[Setup]\n7zipModo=S\nTamañoParte=0x20\n"
                                                 "[S3]\nAccessKeyId=01\nSecretKey=33\n"))
                  .seven_zip_mode);

  EXPECT_THROW(ReadProgramSettings(IniFile::Parse("[S3]\nAccessKeyId=01\n")), Error);
  EXPECT_THROW(ReadProgramSettings(IniFile::Parse("[S3]\nAccessKeyId=01\nSecretKey=3\n")), Error);
  EXPECT_THROW(ReadProgramSettings(IniFile::Parse(
                   "[S3]\nAccessKeyId=01\nSecretKey=33\nHost=evil.example/x?\n")),
               Error);
}

TEST(ProgramSettings, AMalformedSecretNeverAppearsInTheError) {
  try {
    ReadProgramSettings(IniFile::Parse("[S3]\nAccessKeyId=01\nSecretKey=TOPSECRET\n"));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).find("TOPSECRET"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrune
