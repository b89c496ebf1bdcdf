// kestrune-admin against s3rver, with backups the real uploader made:
// encode, list, restore (round trips, a resumed restore, what cannot be
// restored) and the report over a bucket of 500 installations, whose page
// headless Chromium reads back.
#include <sys/mount.h>

#include <ctime>

#include "app/backup_run_fixture.h"
#include "localfiles/settings.h"
#include "s3/s3storage.h"
#include "support/fault_proxy.h"

namespace kestrune {
namespace {

using testing::Fault;
using testing::FaultProxy;

class AdminTest : public ::testing::Test, public BackupRunFixture {
 protected:
  void SetUp() override {
    Prepare();
    fs::copy_file(KESTRUNE_ADMIN_BINARY, inst.root / "kestrune-admin");
  }
  // kestrune-admin, run in the installation's folder (its kestrune.ini and 7-Zip).
  ProcessResult Admin(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> all = {"-c", "exec \"$0\" \"$@\" < \"$STDIN_FILE\"",
                                    inst.root / "kestrune-admin"};
    all.insert(all.end(), args.begin(), args.end());
    WriteFile(inst.root / "stdin", input);
    ProcessResult r =
        RunProcess("/bin/sh", all, inst.root.path(), {{"STDIN_FILE", inst.root / "stdin"}});
    said = r.out + r.err;
    return r;
  }
  // The files a restore put into `folder` (the work folder aside), with their bytes.
  std::map<std::string, std::string> Restored(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::directory_iterator(folder)) {
      if (e.is_regular_file()) out[e.path().filename()] = ReadFile(e.path());
    }
    return out;
  }
  std::string said;
};

TEST_F(AdminTest, EncodeGivesWhatTheUploaderDecodes) {
  ProcessResult r = Admin({"encode"}, "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n");
  ASSERT_EQ(r.exit_status, 0) << said;
  EXPECT_EQ(r.out, EncodeCredential("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY") + "\n");
  EXPECT_EQ(DecodeCredential(text::Trim(r.out)), "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
  EXPECT_EQ(Admin({"encode"}, "").exit_status, 2);
}

TEST_F(AdminTest, ZipAndSevenZipBackupsRestoreByteForByte) {
  // Zip mode in several parts (a small test part size), then 7-Zip mode.
  extra_settings = "[Test]\r\nPieceBytes=400000\r\n";
  Settings(peer_->host(), false);
  std::string a = Backup("09122026", 1000000), b = Backup("10122026", 700000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  Settings(peer_->host(), true);
  std::string c = Backup("11122026", 900000);
  HostConfig("11/12/2026 23:00", "");
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;

  ProcessResult list = Admin({"list", "ABCDE"});
  ASSERT_EQ(list.exit_status, 0) << said;
  std::vector<std::string> lines = text::SplitLines(list.out);
  ASSERT_EQ(lines.size(), 3u) << list.out;
  EXPECT_TRUE(text::StartsWith(lines[1], "00002 ")) << "newest first";
  EXPECT_NE(lines[1].find("7-Zip volumes"), std::string::npos);
  EXPECT_NE(lines[2].find("zip parts"), std::string::npos);
  EXPECT_NE(lines[2].find("     5 "), std::string::npos) << "1.7 MB in 400 kB parts";
  EXPECT_TRUE(text::EndsWith(lines[2], "yes"));
  ProcessResult json = Admin({"list", "ABCDE", "--json"});
  EXPECT_NE(json.out.find("{\"number\": 2, \"name\": \"QX7BACKUP-00002\""), std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"packing\": \"zip\", \"pieces\": 5"), std::string::npos) << json.out;

  ASSERT_EQ(Admin({"restore", "ABCDE", "1", "--to", inst.root / "zip"}).exit_status, 0) << said;
  EXPECT_EQ(Restored(inst.root / "zip"),
            (std::map<std::string, std::string>{{a, originals[a]}, {b, originals[b]}}));
  ASSERT_EQ(Admin({"restore", "ABCDE"}).exit_status, 0)
      << said;  // the newest, into ./QX7BACKUP-00002
  EXPECT_EQ(Restored(inst.root / "QX7BACKUP-00002"),
            (std::map<std::string, std::string>{{c, originals[c]}}));
  EXPECT_FALSE(fs::exists(inst.root / "zip/.kestrune-restore"))
      << "the work folder goes after success";
}

TEST_F(AdminTest, ARestoreCutOffResumesWithWhatIsMissing) {
  extra_settings = "[Test]\r\nPieceBytes=400000\r\n";
  Settings(peer_->host(), false);
  std::string a = Backup("09122026", 1100000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  FaultProxy cut(peer_->port(), Fault::CutReply("GET", "_002.LZX", 150000));
  Settings(cut.host(), false);
  ProcessResult first = Admin({"restore", "ABCDE", "latest", "--to", inst.root / "out"});
  EXPECT_EQ(first.exit_status, 1);
  EXPECT_NE(first.err.find("QX7BACKUP-00001_002.LZX could not be downloaded"), std::string::npos)
      << said;
  EXPECT_TRUE(fs::exists(inst.root / "out/.kestrune-restore/QX7BACKUP-00001_001.LZX"));

  Settings(peer_->host(), false);
  ProcessResult second = Admin({"restore", "ABCDE", "latest", "--to", inst.root / "out"});
  ASSERT_EQ(second.exit_status, 0) << said;
  EXPECT_NE(second.out.find("piece 1/3 QX7BACKUP-00001_001.LZX: on disk already"),
            std::string::npos)
      << second.out;
  EXPECT_NE(
      second.out.find("piece 2/3 QX7BACKUP-00001_002.LZX: 400000 bytes, checked against its ETag"),
      std::string::npos)
      << second.out;
  EXPECT_EQ(Restored(inst.root / "out"), (std::map<std::string, std::string>{{a, originals[a]}}));
}

TEST_F(AdminTest, WhatCannotBeRestoredIsNamed) {
  extra_settings = "[Test]\r\nPieceBytes=400000\r\n";
  Settings(peer_->host(), false);
  Backup("09122026", 1100000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  // One byte changed in the server's store: the piece no longer matches its ETag.
  std::string stored = peer_->StoredFile("ABCDE/QX7BACKUP-00001_002.LZX");
  std::string bytes = ReadFile(stored);
  bytes[10] ^= 1;
  WriteFile(stored, bytes);
  EXPECT_EQ(Admin({"restore", "ABCDE", "--to", inst.root / "a"}).exit_status, 1);
  EXPECT_NE(said.find("QX7BACKUP-00001_002.LZX does not match its ETag"), std::string::npos)
      << said;
  // A piece gone from the bucket.
  fs::remove(peer_->StoredFile("ABCDE/QX7BACKUP-00001_003.LZX"));
  EXPECT_EQ(Admin({"restore", "ABCDE", "--to", inst.root / "b"}).exit_status, 1);
  EXPECT_NE(said.find("QX7BACKUP-00001_003.LZX is missing from ABCDE/"), std::string::npos) << said;
  EXPECT_EQ(peer_->Keys().size(), 3u) << "the admin program changes nothing in the bucket";
}

TEST_F(AdminTest, RequestsThatCannotBeDoneAreRefusedInOneLine) {
  std::string a = Backup("09122026", 10000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"--verbose", "list", "ABCDE"}, "unknown option '--verbose'"},
      {{"list"}, "which folder code?"},
      {{"list", "ZZZZZ"}, "no backups in ZZZZZ/"},
      {{"list", "../x"}, "the folder code '../x' contiene una barra"},
      {{"restore", "ABCDE", "7"}, "no backup '7' in ABCDE/ (there are: 00001)"},
      {{"report", "--stale-days", "soon"}, "--stale-days wants a number of days"},
  };
  for (const Case& c : cases) {
    ProcessResult r = Admin(c.args);
    EXPECT_EQ(r.exit_status, 2) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(text::SplitLines(r.err).size(), 1u) << r.err;
  }
  EXPECT_EQ(Admin({"--help"}).exit_status, 0);
  EXPECT_NE(said.find("Usage: kestrune-admin"), std::string::npos);
  EXPECT_EQ(Admin({"restore", "--help"}).exit_status, 0);
  // Files of the same names are refused unless --overwrite.
  WriteFile(inst.root / "here/" + a, "an older copy");
  EXPECT_EQ(Admin({"restore", "ABCDE", "--to", inst.root / "here"}).exit_status, 2);
  EXPECT_NE(said.find("already holds " + a + " (--overwrite replaces it)"), std::string::npos)
      << said;
  EXPECT_EQ(ReadFile(inst.root / "here/" + a), "an older copy");
  EXPECT_EQ(Admin({"restore", "ABCDE", "--to", inst.root / "here", "--overwrite"}).exit_status, 0)
      << said;
  EXPECT_EQ(ReadFile(inst.root / "here/" + a), originals[a]);
}

TEST_F(AdminTest, TheReportMarksTheInstallationsThatStoppedOrBroke) {
  size_t keys = 0;
  std::set<std::string> expected_marks = testing::PlantFleet(*peer_, std::time(nullptr), &keys);
  ASSERT_GT(keys, 3000u);
  ProcessResult r = Admin({"report", "--html", inst.root / "report.html"});
  EXPECT_EQ(r.exit_status, 1) << r.err;
  std::set<std::string> marks;
  for (const std::string& line : text::SplitLines(r.out)) {
    for (const char* mark : {"no backup", "stale", "incomplete"}) {
      if (text::EndsWith(line, mark)) marks.insert(line.substr(0, 5) + " " + mark);
    }
  }
  EXPECT_EQ(marks, expected_marks);
  EXPECT_NE(r.out.find("500 installations, " + std::to_string(expected_marks.size()) + " marked"),
            std::string::npos)
      << r.out.substr(r.out.size() - 200);

  // The page as a browser renders it.
  ProcessResult dom =
      RunProcess("chromium",
                 {"--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--no-first-run",
                  "--user-data-dir=" + inst.root / "chromium", "--dump-dom",
                  "file://" + inst.root / "report.html"},
                 inst.root.path());
  ASSERT_EQ(dom.exit_status, 0) << dom.err;
  std::set<std::string> page_marks;
  size_t rows = 0;
  for (size_t at = dom.out.find("<tr "); at != std::string::npos;
       at = dom.out.find("<tr ", at + 1)) {
    ++rows;
    std::string row = dom.out.substr(at, dom.out.find('>', at) - at);
    size_t folder = row.find("data-folder=\"") + 13, mark = row.find("data-mark=\"") + 11;
    std::string m = row.substr(mark, row.find('"', mark) - mark);
    if (!m.empty()) {
      page_marks.insert(row.substr(folder, 5) + " " + m);
      EXPECT_NE(row.find("class=\"marked\""), std::string::npos) << row;
    }
  }
  EXPECT_EQ(rows, 500u);
  EXPECT_EQ(page_marks, expected_marks);
  EXPECT_NE(dom.out.find("<polyline points="), std::string::npos) << "the charts are drawn";
  EXPECT_EQ(dom.out.find("src=\"http"), std::string::npos) << "nothing from outside";
}

// A service may hold keys that XML cannot carry (s3rver writes a control
// character raw): the report and the list still read the bucket, show such
// a key escaped, and the uploader never deletes it.
TEST_F(AdminTest, KeysWithControlCharactersBreakNoListReportOrPrune) {
  std::string a = Backup("09122026", 10000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  {
    TS3Storage s3(S3Peer::kAccessKeyId, S3Peer::kSecret, peer_->host(),
                  [] { return LocalTimeFromUnix(std::time(nullptr)); });
    s3.SetUseSSL(false);
    for (const char* key : {"ABCDE/odd\x07name", "BELL\x07/QX7BACKUP-00001_001.LZX"}) {
      MemoryStream data("x");
      ASSERT_TRUE(s3.PutObject(S3Peer::kBucket, key, data, true)) << key;
    }
  }
  ProcessResult report = Admin({"report", "--html", inst.root / "page.html"});
  EXPECT_LE(report.exit_status, 1) << said;
  EXPECT_TRUE(text::Contains(report.out, "BELL\\x07")) << report.out;
  EXPECT_FALSE(text::Contains(report.out + ReadFile(inst.root / "page.html"), "\x07"))
      << "shown escaped";
  ProcessResult list = Admin({"list", "ABCDE"});
  ASSERT_EQ(list.exit_status, 0) << said;
  EXPECT_TRUE(std::regex_search(list.out, std::regex(R"(00001 +\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  )")))
      << list.out;

  // Two more backups: the uploader prunes every key older than the
  // previous backup, but not one it cannot name exactly. (s3cmd cannot
  // list this bucket at all: the program's own client asks for the keys.)
  for (const char* day : {"10122026", "11122026"}) {
    Backup(day, 10000);
    HostConfig(std::string(day).substr(0, 2) + "/12/2026 23:00", "");
    ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  }
  TS3Storage s3(S3Peer::kAccessKeyId, S3Peer::kSecret, peer_->host(),
                [] { return LocalTimeFromUnix(std::time(nullptr)); });
  s3.SetUseSSL(false);
  MemoryStream pruned, kept;
  EXPECT_FALSE(s3.GetObject(S3Peer::kBucket, "ABCDE/QX7BACKUP-00001_001.LZX", pruned))
      << "pruned as before";
  EXPECT_TRUE(s3.GetObject(S3Peer::kBucket, "ABCDE/odd\x07name", kept));
}

// A 7-Zip backup whose archive holds a folder (made by hand, as a person
// might pack more than the host's files) comes back with its folder.
TEST_F(AdminTest, ASevenZipSetWithASubfolderRestoresWhole) {
  TempDir made;
  WriteFile(made / "in/top.bak", testing::PseudoRandomBytes(30000, 1));
  WriteFile(made / "in/db/deeper.bin", testing::PseudoRandomBytes(20000, 2));
  ASSERT_EQ(RunProcess(
                "7z", {"a", "-mx1", "-v16k", "-sfx", made / "QX7BACKUP-00001.exe", "top.bak", "db"},
                made / "in")
                .exit_status,
            0);
  TS3Storage s3(S3Peer::kAccessKeyId, S3Peer::kSecret, peer_->host(),
                [] { return LocalTimeFromUnix(std::time(nullptr)); });
  s3.SetUseSSL(false);
  for (auto& e : fs::directory_iterator(made.path())) {
    if (!e.is_regular_file()) continue;
    MemoryStream data(ReadFile(e.path()));
    ASSERT_TRUE(s3.PutObject(S3Peer::kBucket, "ABCDE/" + e.path().filename().string(), data, true));
  }
  ProcessResult r = Admin({"restore", "ABCDE", "1", "--to", inst.root / "out"});
  ASSERT_EQ(r.exit_status, 0) << said;
  EXPECT_TRUE(ReadFile(inst.root / "out/top.bak") == ReadFile(made / "in/top.bak"));
  EXPECT_TRUE(ReadFile(inst.root / "out/db/deeper.bin") == ReadFile(made / "in/db/deeper.bin"));
  EXPECT_TRUE(text::Contains(r.out, "Restored 2 files")) << r.out;
}

// A disk that cannot take the backup: named as the system names it.
TEST_F(AdminTest, ARestoreToAFullDiskSaysSo) {
  Backup("09122026", 3000000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  std::string small = inst.root / "small";
  fs::create_directories(small);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m"), 0)
      << "mounting a tmpfs needs root";
  ProcessResult r = Admin({"restore", "ABCDE", "--to", small + "/out"});
  ::umount2(small.c_str(), MNT_DETACH);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(text::Contains(r.err, "No space left on device")) << r.err;
  EXPECT_TRUE(text::Contains(r.err, small + "/out")) << r.err;
}

}  // namespace
}  // namespace kestrune
