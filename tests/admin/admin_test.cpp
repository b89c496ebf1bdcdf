// kestrune-admin against s3rver, with backups the real uploader made:
// encode, list, restore (round trips, a resumed restore, what cannot be
// restored) and the report over a bucket of 500 installations, whose page
// headless Chromium reads back.
#include <sys/mount.h>
#include <sys/stat.h>

#include <ctime>
#include <map>
#include <sstream>

#include "admin/admin_fixture.h"
#include "localfiles/packers.h"
#include "localfiles/settings.h"
#include "s3/s3storage.h"
#include "support/fault_proxy.h"
#include "support/pty_session.h"

namespace kestrune {
namespace {

using testing::Fault;
using testing::FaultProxy;

class AdminTest : public ::testing::Test, public AdminFixture {
 protected:
  void SetUp() override { PrepareAdmin(); }

  static ino_t InodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // By the exposition format's rules and its lint, as Prometheus' own tool checks them.
  void ExpectValidMetrics(const std::string& path) {
    ProcessResult check =
        RunProcess("sh", {"-c", "promtool check metrics < \"$1\"", "sh", path}, inst.root.path());
    EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
  }
};

TEST_F(AdminTest, EncodeGivesWhatTheUploaderDecodes) {
  ProcessResult r = Admin({"encode"}, "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n");
  ASSERT_EQ(r.exit_status, 0) << said;
  EXPECT_EQ(r.out, EncodeCredential("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY") + "\n");
  EXPECT_EQ(DecodeCredential(text::Trim(r.out)), "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
  EXPECT_EQ(Admin({"encode"}, "").exit_status, 2);
}

// Credentials typed or pasted at a terminal: never echoed, both read (the
// shell that ran the command finds nothing left to run), written into the
// settings' [S3] readable by the owner alone, every other byte kept.
TEST_F(AdminTest, EncodeAtATerminalShowsNothingAndLeavesNothingBehind) {
  const std::string admin = inst.root / "kestrune-admin";
  const std::string script =
      "\"$0\" encode \"$@\"; echo \"status $?\"; if read -t 1 left; then echo \"LEFT[$left]\"; "
      "else echo NOTHING-LEFT; fi";
  auto encode = [&](const std::vector<std::string>& options, bool paste) {
    std::vector<std::string> args = {"-c", script, admin};
    args.insert(args.end(), options.begin(), options.end());
    auto term = std::make_unique<testing::PtySession>("/bin/bash", args, inst.root.path());
    EXPECT_TRUE(term->WaitFor("Access key id: ")) << term->Shown();
    if (paste) {
      term->Type("AKIDTYPED0001\nsecret/typed+0002\n");  // both at once, as a paste
    } else {
      term->Type("AKIDTYPED0001\n");
      EXPECT_TRUE(term->WaitFor("Secret key: ")) << term->Shown();
      term->Type("secret/typed+0002\n");
    }
    EXPECT_TRUE(term->WaitFor("NOTHING-LEFT")) << term->Shown();
    EXPECT_EQ(term->Wait(), 0);
    EXPECT_NE(term->Shown().find("status 0"), std::string::npos) << term->Shown();
    EXPECT_EQ(term->Shown().find("AKIDTYPED0001"), std::string::npos)
        << "echoed: " << term->Shown();
    EXPECT_EQ(term->Shown().find("secret/typed"), std::string::npos) << "echoed: " << term->Shown();
    return term->Shown();
  };
  std::string id = EncodeCredential("AKIDTYPED0001"),
              secret_key = EncodeCredential("secret/typed+0002");

  std::string fresh = inst.root / "fresh.ini";
  std::string shown = encode({"--ini", fresh}, true);
  EXPECT_EQ(shown.find(secret_key), std::string::npos) << "nothing secret printed";
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadFile(fresh), "[S3]\r\nAccessKeyId=" + id + "\r\nSecretKey=" + secret_key + "\r\n");

  std::string kept = inst.root / "kept.ini";
  WriteFile(
      kept,
      "[Setup]\r\n7zipModo=S\r\n; a note\r\n[s3]\r\nHost=example.com\r\nAccessKeyId = OLD\r\n");
  encode({"--ini", kept}, false);
  EXPECT_EQ(ReadFile(kept), "[Setup]\r\n7zipModo=S\r\n; a note\r\n[s3]\r\nSecretKey=" + secret_key +
                                "\r\nHost=example.com\r\nAccessKeyId =" + id + "\r\n");

  shown = encode({}, false);  // no file: both printed, encoded
  EXPECT_NE(shown.find("AccessKeyId=" + id), std::string::npos) << shown;
  EXPECT_NE(shown.find("SecretKey=" + secret_key), std::string::npos) << shown;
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
  // 00002 switched the packing mode: an anomaly, so it is asked for by its
  // number (into ./QX7BACKUP-00002); "latest" would take the healthy 00001.
  ASSERT_EQ(Admin({"restore", "ABCDE", "2"}).exit_status, 0) << said;
  EXPECT_EQ(Restored(inst.root / "QX7BACKUP-00002"),
            (std::map<std::string, std::string>{{c, originals[c]}}));
  EXPECT_FALSE(fs::exists(inst.root / "zip/.kestrune-restore"))
      << "the work folder goes after success";
}

// A download cut or stalled after its "200 OK" goes on from the byte it
// reached (a Range, the ETag unchanged): the restore gets through in one
// run, fetching little more than the pieces.
TEST_F(AdminTest, ARestoreGetsThroughACutAndAStallInOneRun) {
  extra_settings = "Timeout=1500\r\nRetries=3\r\n[Test]\r\nPieceBytes=4000000\r\n";
  Settings(peer_->host(), false);
  std::string a = Backup("09122026", 11000000);  // three parts: 4, 4 and 3 MB
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  uint64_t pieces = 0;
  for (const std::string& key : peer_->Keys()) {
    if (text::Contains(key, "_00")) pieces += peer_->Get(key).size();
  }
  for (const Fault& fault : {Fault::CutReply("GET", "_002.LZX", 2000000).Times(1),
                             Fault::StallReply("GET", "_002.LZX", 2000000).Times(1)}) {
    SCOPED_TRACE(fault.kind == Fault::kCutReply ? "cut" : "stall");
    FaultProxy line(peer_->port(), fault);
    Settings(line.host(), false);
    std::string to = inst.root / (fault.kind == Fault::kCutReply ? "cut" : "stall");
    ProcessResult r = Admin({"restore", "ABCDE", "--to", to});
    ASSERT_EQ(r.exit_status, 0) << said;
    EXPECT_EQ(line.hits(), 1);
    EXPECT_EQ(Restored(to), (std::map<std::string, std::string>{{a, originals[a]}}));
    // The pieces, the record, the listing, and one cut's worth at most again.
    EXPECT_LT(line.replied(), pieces + 2000000 + 100000)
        << "fetched " << line.replied() << " for " << pieces;
  }
}

TEST_F(AdminTest, WhatCannotBeRestoredIsNamedExactly) {
  extra_settings = "[Test]\r\nPieceBytes=400000\r\n";
  Settings(peer_->host(), false);
  Backup("09122026", 1100000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  // A piece replaced in the bucket by other bytes of the same size: its
  // ETag is that of the new bytes, but the set's record says otherwise.
  std::string bytes = peer_->Get("ABCDE/QX7BACKUP-00001_002.LZX");
  bytes[10] ^= 1;
  peer_->Put("ABCDE/QX7BACKUP-00001_002.LZX", bytes);
  EXPECT_EQ(Admin({"restore", "ABCDE", "--to", inst.root / "a"}).exit_status, 1);
  EXPECT_NE(said.find("QX7BACKUP-00001_002.LZX does not match its record: its MD5 is"),
            std::string::npos)
      << said;
  // A middle part cut short, then gone: named exactly, by the record.
  peer_->Put("ABCDE/QX7BACKUP-00001_002.LZX", bytes.substr(0, 12));
  EXPECT_EQ(Admin({"restore", "ABCDE", "1", "--to", inst.root / "b"}).exit_status, 1);
  EXPECT_NE(said.find("QX7BACKUP-00001_002.LZX holds 12 bytes of 400000"), std::string::npos)
      << said;
  fs::remove(peer_->StoredFile("ABCDE/QX7BACKUP-00001_002.LZX"));
  EXPECT_EQ(Admin({"restore", "ABCDE", "1", "--to", inst.root / "b"}).exit_status, 1);
  EXPECT_NE(said.find("QX7BACKUP-00001_002.LZX is missing"), std::string::npos) << said;
  // Without a record (a set uploaded before records travelled) the listing
  // names the short part, not one after the last.
  fs::remove(peer_->StoredFile("ABCDE/QX7BACKUP-00001.set"));
  peer_->Put("ABCDE/QX7BACKUP-00001_002.LZX", bytes.substr(0, 12));
  EXPECT_EQ(Admin({"restore", "ABCDE", "1", "--to", inst.root / "c"}).exit_status, 1);
  EXPECT_NE(said.find("QX7BACKUP-00001_002.LZX holds 12 bytes of 400000"), std::string::npos)
      << said;
  EXPECT_FALSE(fs::exists(inst.root / "c")) << "refused before anything was made";
}

// "latest" is the newest healthy backup: a newer one that lost a piece is
// passed over, and the restore says so.
TEST_F(AdminTest, LatestIsTheNewestHealthyBackup) {
  std::string a = Backup("09122026", 300000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  Backup("10122026", 300000);
  HostConfig("10/12/2026 23:00", "");
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  fs::remove(peer_->StoredFile("ABCDE/QX7BACKUP-00002_001.LZX"));
  ProcessResult r = Admin({"restore", "ABCDE", "--to", inst.root / "out"});
  ASSERT_EQ(r.exit_status, 0) << said;
  EXPECT_NE(r.out.find(
                "Taking QX7BACKUP-00001, the newest healthy backup: QX7BACKUP-00002 is not healthy "
                "(incomplete: QX7BACKUP-00002_001.LZX is missing)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Restored(inst.root / "out"), (std::map<std::string, std::string>{{a, originals[a]}}));
}

// One entry whose data fails its CRC (a set uploaded before records, so
// that no record's MD5 stops it first): the intact files arrive with their
// times, the damaged one is named and kept aside, and the status says so.
TEST_F(AdminTest, ADamagedEntryIsKeptAsideAndTheRestDelivered) {
  TempDir made;
  std::vector<std::string> names;
  for (int i = 1; i <= 3; ++i) {
    names.push_back("Morvessa_0" + std::to_string(i) + "122026_2300.BAK");
    originals[names.back()] = testing::PseudoRandomBytes(200000, static_cast<unsigned>(i));
    WriteFile(made / names.back(), originals[names.back()]);
    fs::last_write_time(made / names.back(),
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * i));
  }
  PackWithZip(made / "QX7BACKUP-00001.LZX", {made / names[0], made / names[1], made / names[2]});
  std::string zip = ReadFile(made / "QX7BACKUP-00001.LZX");
  size_t middle = zip.find(originals[names[1]].substr(0, 64));
  ASSERT_NE(middle, std::string::npos);
  zip[middle + 1000] ^= 1;
  peer_->Put("ABCDE/QX7BACKUP-00001_001.LZX", zip);
  ProcessResult r = Admin({"restore", "ABCDE", "--to", inst.root / "out"});
  EXPECT_EQ(r.exit_status, 1) << said;
  EXPECT_NE(r.err.find(names[1] + " is damaged ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("kept aside as " + names[1] + ".damaged"), std::string::npos) << r.err;
  std::map<std::string, std::string> restored = Restored(inst.root / "out");
  EXPECT_EQ(restored.size(), 3u);
  for (int i : {0, 2}) {
    EXPECT_TRUE(restored[names[i]] == originals[names[i]]) << names[i];
    auto original = fs::last_write_time(made / names[i]);
    auto back = fs::last_write_time(inst.root / ("out/" + names[i]));
    EXPECT_LE(std::chrono::abs(original - back), std::chrono::seconds(2)) << "the archive's time";
  }
  EXPECT_TRUE(restored.count(names[1] + ".damaged") && !restored.count(names[1]));
}

// What a restore can know before it fetches anything, it checks then:
// files in the way, and the room on the disk.
TEST_F(AdminTest, FilesInTheWayAndTooLittleRoomAreRefusedBeforeAnyDownload) {
  std::string a = Backup("09122026", 3000000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  FaultProxy counting(peer_->port(), Fault::Latency(0));
  Settings(counting.host(), false);
  WriteFile(inst.root / "here/" + a, "an older copy");
  EXPECT_EQ(Admin({"restore", "ABCDE", "--to", inst.root / "here"}).exit_status, 2);
  EXPECT_NE(said.find(inst.root / "here" + " already holds " + a + " (--overwrite replaces it)"),
            std::string::npos)
      << said;
  EXPECT_FALSE(fs::exists(inst.root / "here/.kestrune-restore")) << "nothing downloaded";

  std::string small = inst.root / "small";
  fs::create_directories(small);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m"), 0)
      << "mounting a tmpfs needs root";
  ProcessResult r = Admin({"restore", "ABCDE", "--to", small + "/out"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_NE(r.err.find("into " + small + "/out needs 5.7 MiB (pieces 2.9 MiB, files 2.9 MiB); " +
                       small + " has 2.0 MiB free"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(small + "/out"));
  ::umount2(small.c_str(), MNT_DETACH);
  // Room enough by the check, but the pieces' folder fills on the way: the
  // system's words and the path.
  std::string big = inst.root / "big";
  fs::create_directories(big + "/.kestrune-restore");
  ASSERT_EQ(::mount("tmpfs", (big + "/.kestrune-restore").c_str(), "tmpfs", 0, "size=1m"), 0);
  r = Admin({"restore", "ABCDE", "--to", big});
  ::umount2((big + "/.kestrune-restore").c_str(), MNT_DETACH);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(big + "/.kestrune-restore/QX7BACKUP-00001_001.LZX"), std::string::npos)
      << r.err;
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
      {{"list", "../x"}, "the folder code '../x' holds a slash"},
      {{"restore", "ABCDE", "7"}, "no backup '7' in ABCDE/ (there are: 00001)"},
      {{"report", "--stale-days", "soon"}, "--stale-days wants a number of days"},
      {{"uploads", "--abort", "--older-than", "a day"}, "--older-than wants a number of hours"},
      // s3rver cannot list open multipart uploads.
      {{"uploads"}, "the service does not list open uploads (501 Not Implemented"},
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

// The page as a browser renders it, at `fragment` ("#q=S0042").
std::string RenderedPage(const std::string& page, const std::string& fragment,
                         const std::string& profile) {
  ProcessResult dom =
      RunProcess("chromium",
                 {"--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--no-first-run",
                  "--user-data-dir=" + profile, "--dump-dom", "file://" + page + fragment},
                 ".");
  EXPECT_EQ(dom.exit_status, 0) << dom.err;
  return dom.out;
}

struct PageRow {
  std::string folder, mark;
  bool hidden;
};

std::vector<PageRow> Rows(const std::string& dom) {
  std::vector<PageRow> rows;
  for (size_t at = dom.find("<tr "); at != std::string::npos; at = dom.find("<tr ", at + 1)) {
    std::string row = dom.substr(at, dom.find('>', at) - at);
    size_t folder = row.find("data-folder=\"") + 13, mark = row.find("data-mark=\"") + 11;
    rows.push_back({row.substr(folder, row.find('"', folder) - folder),
                    row.substr(mark, row.find('"', mark) - mark), text::Contains(row, "hidden")});
  }
  return rows;
}

// A fleet of 10,000 installations (about 70,000 keys): the marks are exact,
// marked installations come first, the oldest first; the page finds one shop
// and shows the marked ones alone; --json is JSON.
TEST_F(AdminTest, TheReportPointsAtTheInstallationsThatStoppedOrBroke) {
  size_t keys = 0;
  std::set<std::string> expected_marks =
      testing::PlantFleet(*peer_, std::time(nullptr), &keys, 10000);
  ASSERT_GT(keys, 60000u);
  ProcessResult r = Admin({"report", "--html", inst.root / "report.html"});
  EXPECT_EQ(r.exit_status, 1) << r.err;
  std::set<std::string> marks;
  bool healthy_seen = false, marked_after_healthy = false;
  for (const std::string& line : text::SplitLines(r.out)) {
    bool marked = false;
    for (const char* mark : {"no backup", "stale", "incomplete"}) {
      if (text::EndsWith(line, mark)) {
        marks.insert(line.substr(0, 5) + " " + mark);
        marked = true;
      }
    }
    if (text::StartsWith(line, "S") && !marked) healthy_seen = true;
    if (marked && healthy_seen) marked_after_healthy = true;
  }
  EXPECT_EQ(marks, expected_marks);
  EXPECT_FALSE(marked_after_healthy) << "marked installations come first";
  EXPECT_NE(r.out.find("10000 installations, " + std::to_string(expected_marks.size()) + " marked"),
            std::string::npos)
      << r.out.substr(r.out.size() - 300);

  std::vector<PageRow> rows =
      Rows(RenderedPage(inst.root / "report.html", "", inst.root / "chromium"));
  ASSERT_EQ(rows.size(), 10000u);
  for (size_t i = 0; i < expected_marks.size(); ++i) EXPECT_NE(rows[i].mark, "") << "row " << i;
  EXPECT_EQ(rows[0].mark, "no backup") << "no backup counts as the oldest";
  std::vector<PageRow> found =
      Rows(RenderedPage(inst.root / "report.html", "#q=S0042", inst.root / "chromium"));
  EXPECT_EQ(std::count_if(found.begin(), found.end(), [](const PageRow& p) { return !p.hidden; }),
            1);
  EXPECT_TRUE(std::any_of(found.begin(), found.end(),
                          [](const PageRow& p) { return !p.hidden && p.folder == "S0042"; }));
  std::vector<PageRow> marked =
      Rows(RenderedPage(inst.root / "report.html", "#marked", inst.root / "chromium"));
  size_t shown = 0;
  for (const PageRow& p : marked) {
    shown += !p.hidden;
    EXPECT_TRUE(p.hidden || !p.mark.empty()) << p.folder;
  }
  EXPECT_EQ(shown, expected_marks.size());

  ProcessResult json = Admin({"report", "--json"});
  EXPECT_EQ(json.exit_status, 1);
  WriteFile(inst.root / "report.json", json.out);
  ProcessResult parsed = RunProcess("python3",
                                    {"-c",
                                     "import json,sys; rows=json.load(open(sys.argv[1])); "
                                     "print(len(rows), sum(1 for r in rows if r['marks']))",
                                     inst.root / "report.json"},
                                    inst.root.path());
  EXPECT_EQ(text::Trim(parsed.out), "10000 " + std::to_string(expected_marks.size())) << parsed.err;

  // The node exporter's textfile form: valid by promtool's rules, one sample
  // a metric and installation, and written beside the file then renamed
  // over it (a new inode, nothing left beside it).
  fs::create_directories(inst.root / "textfile");
  std::string prom = inst.root / "textfile/kestrune.prom";
  WriteFile(prom, "old\n");
  ino_t before = InodeOf(prom);
  EXPECT_EQ(Admin({"report", "--prometheus", prom}).exit_status, 1) << said;
  std::string metrics = ReadFile(prom);
  EXPECT_NE(InodeOf(prom), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(inst.root / "textfile"), fs::directory_iterator()),
            1);
  ExpectValidMetrics(prom);
  std::map<std::string, size_t> samples;
  size_t marked_samples = 0;
  std::istringstream lines(metrics);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    ++samples[line.substr(0, line.find('{'))];
    if (text::StartsWith(line, "kestrune_marked{") && text::EndsWith(line, "} 1")) ++marked_samples;
  }
  for (const char* name : {"kestrune_last_backup_timestamp_seconds", "kestrune_backup_complete",
                           "kestrune_backups", "kestrune_marked"})
    EXPECT_EQ(samples[name], 10000u) << name;
  EXPECT_EQ(marked_samples, expected_marks.size());
}

// Exit status 2 when the report cannot be made: nothing to point at, only
// a service or credentials to fix.
TEST_F(AdminTest, AReportThatCannotBeMadeSaysSoWithTwo) {
  inst.WriteSettings("", S3Peer::kAccessKeyId, S3Peer::kSecret,
                     "Host=127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()) +
                         "\r\nUseSSL=N\r\nRetries=0\r\n");
  // The metrics of the last report that could be made stay as they were
  // (an alert on the file's age catches this).
  std::string prom = inst.root / "kestrune.prom";
  WriteFile(prom, "# the last report\n");
  ProcessResult down = Admin({"report", "--prometheus", prom});
  EXPECT_EQ(down.exit_status, 2);
  EXPECT_EQ(ReadFile(prom), "# the last report\n");
  EXPECT_NE(down.err.find("the report cannot be made: cannot list the bucket: "), std::string::npos)
      << down.err;
  inst.WriteSettings("", S3Peer::kAccessKeyId, "not-the-secret",
                     "Host=" + peer_->host() + "\r\nUseSSL=N\r\n");
  ProcessResult refused = Admin({"report"});
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_NE(refused.err.find("SignatureDoesNotMatch"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("No se pudo"), std::string::npos) << "one language";
  // A bucket of healthy installations: 0.
  Settings(peer_->host(), false);
  Backup("09122026", 1000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  EXPECT_EQ(Admin({"report"}).exit_status, 0) << said;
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
  // A label value carries the key's bytes as they are, still valid.
  ASSERT_LE(Admin({"report", "--prometheus", inst.root / "odd.prom"}).exit_status, 1) << said;
  EXPECT_TRUE(text::Contains(ReadFile(inst.root / "odd.prom"), "{folder=\"BELL\x07\"}"));
  ExpectValidMetrics(inst.root / "odd.prom");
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

}  // namespace
}  // namespace kestrune
