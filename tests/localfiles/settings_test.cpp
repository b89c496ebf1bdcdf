/*
 * Tests the settings layer against in-memory text and files in a temporary folder. It covers
 * reading one key from a named section of an XML config, rewriting only that key's value in place,
 * parsing integers from a profile file, and the hex credential encoding. It also covers how
 * ReadProgramSettings turns an INI file into ProgramSettings, with defaults and refusals, and how
 * ping URLs are checked. Most tests are case tables; each failure is tagged with the case's name
 * or input text.
 */
#include "localfiles/settings.h"

#include <gtest/gtest.h>

#include "encryption/age.h"
#include "platform/error.h"
#include "platform/ini.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Wraps a body in a utf-8 declaration and a configuration root, so that each case varies only the
// section contents.
std::string HostFile(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration>\n" + body +
         "</configuration>\n";
}

// A key that is not found reads as an empty string, not an error. The section and key names must
// match in case, and only the first section of that name is searched. When the key appears twice,
// the last element wins, whatever that element is called. The value is converted from the encoding
// the file declares, so the single Windows-1252 byte yields the expected "España".
TEST(ReadAppSetting, ReadsTheSectionOfTheDocumentElement) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string file;
    std::string expected;
  } cases[] = {
      {"plain",
       HostFile("<appSettings><add key=\"ultimo_lzx\" value=\"07/12/2026\"/></appSettings>"),
       "07/12/2026"},
      {"last of two wins",
       HostFile("<appSettings><add key=\"ultimo_lzx\" value=\"1\"/><!-- c -->"
                "<add key=\"ultimo_lzx\" value=\"2\"/></appSettings>"),
       "2"},
      {"no section", HostFile("<other/>"), ""},
      {"section in lower case",
       HostFile("<appsettings><add key=\"ultimo_lzx\" value=\"x\"/></appsettings>"), ""},
      {"key case matters",
       HostFile("<appSettings><add key=\"Ultimo_LZX\" value=\"x\"/></appSettings>"), ""},
      {"element name plays no part",
       HostFile("<appSettings><setting key=\"ultimo_lzx\" value=\"y\"/></appSettings>"), "y"},
      {"first section only",
       HostFile("<appSettings/><appSettings><add key=\"ultimo_lzx\" value=\"z\"/></appSettings>"),
       ""},
      {"Windows-1252 declared",
       "<?xml version=\"1.0\" encoding=\"windows-1252\"?><c><appSettings>"
       "<add key=\"ultimo_lzx\" value=\"Espa\xF1"
       "a\"/></appSettings></c>",
       "España"},
  };
  for (const Case& c : cases) {
    WriteFile(dir / "config", c.file);
    // The same path is rewritten for each case, so every read sees only that case's text.
    EXPECT_EQ(ReadAppSetting(dir / "config", "appSettings", "ultimo_lzx"), c.expected) << c.name;
  }
}

// These three inputs throw where the table cases above return "": a file that does not exist, a
// document that is never closed, and a matching element that has no value attribute.
TEST(ReadAppSetting, FailsOnMissingBrokenOrValuelessSettings) {
  TempDir dir;
  EXPECT_THROW(ReadAppSetting(dir / "missing", "appSettings", "k"), Error);
  WriteFile(dir / "broken", "<configuration><appSettings>");
  EXPECT_THROW(ReadAppSetting(dir / "broken", "appSettings", "k"), Error);
  WriteFile(dir / "novalue", HostFile("<appSettings><add key=\"k\"/></appSettings>"));
  EXPECT_THROW(ReadAppSetting(dir / "novalue", "appSettings", "k"), Error);
}

TEST(EditaLinea, EditsOnlyTheValueThatIsRead) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // empty: left untouched
  } cases[] = {
      {"one line",
       "<c><appSettings><add key=\"a\" value=\"1\"/><add key=\"ultimo_lzx\" value=\"old\"/><add "
       "key=\"b\" value=\"2\"/></appSettings></c>",
       "<c><appSettings><add key=\"a\" value=\"1\"/><add key=\"ultimo_lzx\" "
       "value=\"07/12/2026\"/><add key=\"b\" value=\"2\"/></appSettings></c>"},
      {"single quotes",
       "<c>\n<appSettings>\n<add key='ultimo_lzx' value='old' />\n</appSettings>\n</c>\n",
       "<c>\n<appSettings>\n<add key='ultimo_lzx' value='07/12/2026' />\n</appSettings>\n</c>\n"},
      {"spacing and line breaks in the element",
       "<c><appSettings><add\r\n  key = \"ultimo_lzx\"\r\n  value =\r\n \"\" /></appSettings></c>",
       "<c><appSettings><add\r\n  key = \"ultimo_lzx\"\r\n  value =\r\n \"07/12/2026\" "
       "/></appSettings></c>"},
      {"a comment and another setting that mention it",
       "<c><appSettings><!-- ultimo_lzx value=\"x\" --><add key=\"carpeta_respaldo_auto\" "
       "value=\"C:\\ultimo_lzx\"/><add key=\"ultimo_lzx\" value=\"o\"/></appSettings></c>",
       "<c><appSettings><!-- ultimo_lzx value=\"x\" --><add key=\"carpeta_respaldo_auto\" "
       "value=\"C:\\ultimo_lzx\"/><add key=\"ultimo_lzx\" "
       "value=\"07/12/2026\"/></appSettings></c>"},
      {"two of them: the last, which is read",
       "<c><appSettings><add key=\"ultimo_lzx\" value=\"a\"/><add key=\"ultimo_lzx\" "
       "value=\"b\"/></appSettings></c>",
       "<c><appSettings><add key=\"ultimo_lzx\" value=\"a\"/><add key=\"ultimo_lzx\" "
       "value=\"07/12/2026\"/></appSettings></c>"},
      {"an entity in the key",
       "<c><appSettings><add key=\"ultimo&#95;lzx\" value=\"o\"/></appSettings></c>",
       "<c><appSettings><add key=\"ultimo&#95;lzx\" value=\"07/12/2026\"/></appSettings></c>"},
      {"no such element", "<c><appSettings><add key=\"a\" value=\"1\"/></appSettings></c>", ""},
      {"only in another section",
       "<c><other><add key=\"ultimo_lzx\" value=\"1\"/></other><appSettings/></c>", ""},
      {"declarations of its own",
       "<!DOCTYPE c [<!ENTITY e \"x\">]><c><appSettings><add key=\"ultimo_lzx\" "
       "value=\"1\"/></appSettings></c>",
       ""},
      {"elements not closed", "<c><appSettings><add key=\"ultimo_lzx\" value=\"1\"/>", ""},
  };
  // An empty expected text means EditAppSetting must report a problem, and its text is then left
  // unchecked. The cases show that the element edited is the one a read would pick (the last of
  // two). The original quoting and whitespace are kept, and a key written with a character
  // reference still matches. A comment or another value that merely contains the key name is never
  // touched. A DOCTYPE, a document that is not closed, or a key found only in another section
  // gives a problem.
  for (const Case& c : cases) {
    SettingEdit edit = EditAppSetting(c.before, "appSettings", "ultimo_lzx", "07/12/2026");
    if (c.after.empty()) {
      EXPECT_NE(edit.problem, "") << c.name;
    } else {
      EXPECT_EQ(edit.problem, "") << c.name;
      EXPECT_EQ(edit.text, c.after) << c.name;
    }
  }
  // The new value is escaped for the attribute's quote character: &, ' and < become &amp;, &apos;
  // and &lt;.
  EXPECT_EQ(EditAppSetting("<c><appSettings><add key='k' value='x'/></appSettings></c>",
                           "appSettings", "k", "a&b'<c")
                .text,
            "<c><appSettings><add key='k' value='a&amp;b&apos;&lt;c'/></appSettings></c>");
}

// edita_linea takes no section name; here it edits the appSettings section of the file. On success
// it returns "" and rewrites the file. When the key is missing it returns a message and leaves the
// file byte for byte as it was. A missing file throws Error.
TEST(EditaLinea, WritesTheFileOrSaysWhyItDidNot) {
  TempDir dir;
  std::string config =
      "<?xml version=\"1.0\"?>\n<c>\n <appSettings>\n  <add key=\"ultimo_lzx\" value=\"old\" />\n "
      "</appSettings>\n</c>\n";
  WriteFile(dir / "config", config);
  EXPECT_EQ(edita_linea(dir / "config", "ultimo_lzx", "07/12/2026"), "");
  // Only the value changes; the declaration, line breaks and indentation survive as written.
  EXPECT_EQ(ReadFile(dir / "config"), text::ReplaceAll(config, "old", "07/12/2026"));
  WriteFile(dir / "other", "<c><appSettings/></c>");
  EXPECT_NE(edita_linea(dir / "other", "ultimo_lzx", "x"), "");
  EXPECT_EQ(ReadFile(dir / "other"), "<c><appSettings/></c>");
  EXPECT_THROW(edita_linea(dir / "missing", "ultimo_lzx", "x"), Error);
}

// Accepts decimal and the 0x, 0X and $ hexadecimal prefixes. It returns nullopt for empty text,
// trailing letters, a bare prefix, or a decimal value past int's range. "$FFFFFFFF" yields -1, so
// a hexadecimal value fills all 32 bits, while 99999999999 is refused.
TEST(ProfileInteger, DecimalAndHexadecimalForms) {
  struct Case {
    const char* text;
    std::optional<int> value;
  } cases[] = {{"50", 50},
               {"0x20", 32},
               {"0X20", 32},
               {"$20", 32},
               {"-5", -5},
               {"0", 0},
               {"abc", {}},
               {"", {}},
               {"12abc", {}},
               {"0x", {}},
               {"99999999999", {}},
               {"$FFFFFFFF", -1},
               {"2147483647", 2147483647}};
  for (const Case& c : cases) EXPECT_EQ(ParseProfileInteger(c.text), c.value) << c.text;
}

TEST(Credentials, DecodeReadsTheEncodedFormAndRejectsAnythingElse) {
  // "AKID" is 0x41 0x4B 0x49 0x44; XOR 0x40 gives 01 0B 09 04.
  EXPECT_EQ(DecodeCredential("01 0B 09 04"), "AKID");
  EXPECT_EQ(DecodeCredential("01 0b 09 04"), "AKID");
  EXPECT_EQ(EncodeCredential("AKID"), "01 0B 09 04");
  std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  // A 40-character secret encodes as 40 two-digit pairs joined by 39 single spaces: 80 + 39 = 119.
  EXPECT_EQ(EncodeCredential(secret).size(), 119u);
  EXPECT_EQ(DecodeCredential(EncodeCredential(secret)), secret);
  // Refused: an empty string, a trailing space, another separator, a lone digit, non-hex digits
  // and a doubled space.
  for (const char* bad : {"", "01 0B 09 04 ", "01-0B", "0", "GG", "01  0B"}) {
    EXPECT_THROW(DecodeCredential(bad), Error) << bad;
  }
}

TEST(ProgramSettings, DefaultsAndRefusals) {
  // Only the two S3 keys are given, so every other field shows its default. SecretKey "33" decodes
  // to "s" (0x33 XOR 0x40 = 0x73).
  IniFile ini = IniFile::Parse("[S3]\nAccessKeyId=01 0B 09 04\nSecretKey=33\n");
  ProgramSettings s = ReadProgramSettings(ini);
  EXPECT_FALSE(s.seven_zip_mode);
  EXPECT_EQ(s.part_size_mb, 50);
  EXPECT_EQ(s.access_key_id, "AKID");
  EXPECT_EQ(s.secret_key, "s");
  EXPECT_EQ(s.s3_host, "s3.amazonaws.com");
  EXPECT_TRUE(s.use_ssl);

  // A TamañoParte that does not parse falls back to 50 rather than throwing. Host is taken with
  // its port, and UseSSL=N turns SSL off.
  ProgramSettings t = ReadProgramSettings(
      IniFile::Parse("[setup]\n7zipModo=s\nTamañoParte=abc\n[S3]\nAccessKeyId=01\nSecretKey=33\n"
                     "Host=127.0.0.1:9000\nUseSSL=N\n"));
  EXPECT_FALSE(t.seven_zip_mode);  // only an upper-case S selects 7-Zip
  EXPECT_EQ(t.part_size_mb, 50);
  EXPECT_EQ(t.s3_host, "127.0.0.1:9000");
  EXPECT_FALSE(t.use_ssl);
  EXPECT_TRUE(ReadProgramSettings(IniFile::Parse("[Setup]\n7zipModo=S\nTamañoParte=0x20\n"
                                                 "[S3]\nAccessKeyId=01\nSecretKey=33\n"))
                  .seven_zip_mode);

  // Refused: a missing SecretKey, an encoded secret with an odd digit count, and a Host that
  // carries a path and query.
  EXPECT_THROW(ReadProgramSettings(IniFile::Parse("[S3]\nAccessKeyId=01\n")), Error);
  EXPECT_THROW(ReadProgramSettings(IniFile::Parse("[S3]\nAccessKeyId=01\nSecretKey=3\n")), Error);
  EXPECT_THROW(ReadProgramSettings(
                   IniFile::Parse("[S3]\nAccessKeyId=01\nSecretKey=33\nHost=evil.example/x?\n")),
               Error);
}

// With no keys set, prune is on and owner control is off. Either Prune=N or any ObjectLock value
// flips both of them. An explicit Prune=S or OwnerFullControl=N then overrides that flip.
// governance is stored upper-cased, while bucket is kept as written.
TEST(ProgramSettings, LockPruneAndOwnerControlGoTogether) {
  struct Case {
    const char* lines;
    const char* lock;
    bool prune, owner;
  } cases[] = {
      {"", "", true, false},  // as before
      {"Prune=N\n", "", false, true},
      {"ObjectLock=bucket\n", "bucket", false, true},
      {"ObjectLock=governance\nObjectLockDays=30\n", "GOVERNANCE", false, true},
      {"ObjectLock=COMPLIANCE\nObjectLockDays=1\nPrune=S\nOwnerFullControl=N\n", "COMPLIANCE", true,
       false},
      {"OwnerFullControl=S\n", "", true, true},
  };
  for (const Case& c : cases) {
    ProgramSettings s = ReadProgramSettings(
        IniFile::Parse(std::string("[S3]\nAccessKeyId=01\nSecretKey=33\n") + c.lines));
    EXPECT_EQ(s.object_lock, c.lock) << c.lines;
    EXPECT_EQ(s.prune, c.prune) << c.lines;
    EXPECT_EQ(s.owner_full_control, c.owner) << c.lines;
  }
  // Each refusal names its key.
  struct Refusal {
    const char* lines;
    const char* key;
  } refusals[] = {
      {"ObjectLock=yes\n", "ObjectLock"},
      {"ObjectLock=GOVERNANCE\n", "ObjectLockDays"},
      {"ObjectLock=COMPLIANCE\nObjectLockDays=36501\n", "ObjectLockDays"},
      {"ObjectLock=bucket\nObjectLockDays=0\n", "ObjectLockDays"},
      {"Prune=no\n", "Prune"},
      {"OwnerFullControl=1\n", "OwnerFullControl"},
  };
  for (const Refusal& r : refusals) {
    try {
      ReadProgramSettings(
          IniFile::Parse(std::string("[S3]\nAccessKeyId=01\nSecretKey=33\n") + r.lines));
      ADD_FAILURE() << "accepted: " << r.lines;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(r.key), std::string::npos) << e.what();
    }
  }
}

// ChunkMiB defaults to 0 and accepts 0 or 5 through 512. 1, 4, 513, -5 and a unit suffix are
// refused, with the error naming the key.
TEST(ProgramSettings, ChunkMiBIsZeroOrFiveTo512) {
  const std::string base = "[S3]\nAccessKeyId=01\nSecretKey=33\n";
  EXPECT_EQ(ReadProgramSettings(IniFile::Parse(base)).chunk_mib, 0);
  for (int good : {0, 5, 512}) {
    EXPECT_EQ(ReadProgramSettings(IniFile::Parse(base + "ChunkMiB=" + std::to_string(good) + "\n"))
                  .chunk_mib,
              good);
  }
  for (const char* bad : {"1", "4", "513", "-5", "5M"}) {
    try {
      ReadProgramSettings(IniFile::Parse(base + "ChunkMiB=" + bad + "\n"));
      ADD_FAILURE() << "accepted ChunkMiB=" << bad;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("ChunkMiB"), std::string::npos) << e.what();
    }
  }
}

// The strings filled by NewIdentityFile are accepted as recipients. EncryptTo is split on commas
// with spaces trimmed, and the empty item after the trailing comma is dropped.
TEST(ProgramSettings, EncryptToTakesAgePublicKeysAndNamesTheKeyOfABadOne) {
  std::string a, b;
  age::NewIdentityFile(a);
  age::NewIdentityFile(b);
  const std::string head = "[S3]\nAccessKeyId=01\nSecretKey=33\n[Setup]\n";
  EXPECT_TRUE(ReadProgramSettings(IniFile::Parse(head)).encrypt_to.empty());
  ProgramSettings s =
      ReadProgramSettings(IniFile::Parse(head + "EncryptTo= " + a + " , " + b + ",\n"));
  EXPECT_EQ(s.encrypt_to, (std::vector<std::string>{a, b}));
  // A key cut short by one character, and a secret key pasted by mistake.
  for (std::string bad : {a.substr(0, a.size() - 1), std::string("AGE-SECRET-KEY-1QQQQ")}) {
    try {
      ReadProgramSettings(IniFile::Parse(head + "EncryptTo=" + a + "," + bad + "\n"));
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("EncryptTo"), std::string::npos) << e.what();
    }
  }
}

// PingUrlProblem returns "" for an accepted URL. It takes an http or https scheme in any case, an
// IPv6 literal host, braces in the path, and user info. It refuses a missing or other scheme, an
// empty host, port 0, a port over 65535 or one that is not numeric. It also refuses a space, a
// fragment, raw non-ASCII bytes and a CR LF in the URL.
TEST(PingUrlProblem, TakesHttpAndHttpsUrlsAlone) {
  for (const char* good :
       {"https://hc-ping.com/0f7c1a2b-aaaa", "http://127.0.0.1:8000/p", "HTTPS://hc.example",
        "https://[::1]:8443/p/{status}", "https://user:pw@hc.example/p"}) {
    EXPECT_EQ(PingUrlProblem(good), "") << good;
  }
  for (const char* bad :
       {"hc-ping.com/abc", "ftp://hc.example/p", "https://", "https:///p", "https://hc.example:0/p",
        "https://hc.example:99999/p", "https://hc.example:x/p", "https://hc.example/p q",
        "https://hc.example/p#frag", "https://user@/p", "https://:80/p",
        "https://hc.example/\xc3\xa9", "https://hc.example/p\r\nX: y"}) {
    EXPECT_NE(PingUrlProblem(bad), "") << bad;
  }
}

// The ping URL is a credential: a bad one is refused by its key alone.
TEST(ProgramSettings, APingUrlIsTakenOrRefusedWithoutShowingIt) {
  const std::string head = "[S3]\nAccessKeyId=01\nSecretKey=33\n[Monitor]\n";
  // An absent PingURL leaves the field empty and is not an error.
  EXPECT_EQ(ReadProgramSettings(IniFile::Parse(head)).ping_url, "");
  EXPECT_EQ(
      ReadProgramSettings(IniFile::Parse(head + "PingURL=https://hc.example/p/T0KEN\n")).ping_url,
      "https://hc.example/p/T0KEN");
  try {
    ReadProgramSettings(IniFile::Parse(head + "PingURL=hc.example/p/T0KEN\n"));
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    // The message names the section and key ("Monitor PingURL") and must never contain the token
    // from the URL itself.
    EXPECT_NE(std::string(e.what()).find("Monitor PingURL"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("T0KEN"), std::string::npos) << e.what();
  }
}

// A SecretKey not in the encoded hex form is refused, and the raw text must never be echoed in the
// error message.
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
