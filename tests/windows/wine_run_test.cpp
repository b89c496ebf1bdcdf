// The Windows program (i686 and x86_64) doing whole runs under Wine, against
// the same s3rver as the Linux program's tests: its window seen from outside
// (a Win32 probe for the class and styles, the X tools for what the display
// shows), its message boxes pressed like a user does, the bucket read back
// with s3cmd and unpacked with unzip and 7z on the Linux side, and the run
// log and ledger in Windows-1252 with CR LF.
//
// The Windows builds lie in KESTRUNE_WINE_ROOT/<arch>/ (kestrune.exe,
// window_probe.exe, 7-Zip/); the environment gives WINEPREFIX and DISPLAY.
#include <cstring>
#include <future>
#include <thread>

#include "app/backup_run_fixture.h"
#include "app/frm_backup.h"
#include "app/odd_input_cases.h"
#include "localfiles/packers.h"
#include "localfiles/settings.h"
#include "support/certificates.h"
#include "support/fault_proxy.h"
#include "support/rgw_peer.h"
#include "support/scripted_server.h"

namespace kestrune {
namespace {

using testing::BackgroundProcess;

std::string Build(const std::string& arch) {
  return std::string(KESTRUNE_WINE_ROOT) + "/" + arch;
}

// The first visible X window whose name matches, or "" when none shows
// within about ten seconds.
std::string WaitForXWindow(const std::string& name_regex) {
  for (int i = 0; i < 100; ++i) {
    ProcessResult r = RunProcess("xdotool", {"search", "--onlyvisible", "--name", name_regex}, ".");
    if (r.exit_status == 0 && !r.out.empty()) return r.out.substr(0, r.out.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

// The message box titled "Custovel" (not the strip, which may share the
// title), or "" when none shows within about `tries` tenths of a second.
std::string WaitForMessageBox(int tries = 100) {
  for (int i = 0; i < tries; ++i) {
    ProcessResult r =
        RunProcess("xdotool", {"search", "--onlyvisible", "--name", "^Custovel$"}, ".");
    for (const std::string& window : text::SplitLines(r.out)) {
      ProcessResult g = RunProcess("xdotool", {"getwindowgeometry", "--shell", window}, ".");
      if (g.out.find("HEIGHT=45\n") == std::string::npos) return window;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

// "x y width height" of an X window.
std::vector<int> XGeometry(const std::string& window) {
  ProcessResult r = RunProcess("xdotool", {"getwindowgeometry", "--shell", window}, ".");
  std::vector<int> out;
  for (const char* key : {"X=", "Y=", "WIDTH=", "HEIGHT="}) {
    size_t at = r.out.find(key);
    out.push_back(at == std::string::npos ? -1 : std::stoi(r.out.substr(at + std::strlen(key))));
  }
  return out;
}

// What a user does with a message box: reads it, then clicks its OK button,
// which sits centred at the bottom of the box.
void ClickOk(const std::string& dialog) {
  std::vector<int> g = XGeometry(dialog);
  RunProcess("xdotool",
             {"mousemove", std::to_string(g[0] + g[2] / 2), std::to_string(g[1] + g[3] - 22),
              "click", "1"},
             ".");
}

class WineRunTest : public ::testing::TestWithParam<std::string>, public BackupRunFixture {
 protected:
  void SetUp() override {
    inst.UseWindowsBuild(Build(GetParam()));
    ansi_logs = true;
    Prepare();
  }
  // The probe's report on the window of a class (its text-mode output has
  // CR LF line ends; LF is enough here).
  ProcessResult Probe(const std::string& verb, const std::vector<std::string>& args) const {
    std::vector<std::string> full{Build(GetParam()) + "/window_probe.exe", verb};
    full.insert(full.end(), args.begin(), args.end());
    ProcessResult r = RunProcess("wine", full, ".");
    r.out = text::ReplaceAll(r.out, "\r\n", "\n");
    return r;
  }
  std::string Ledger() { return ReadFile(inst.program_folder + "/archivos_subidos.log"); }
  // A run whose message boxes are read and pressed like a user does; their
  // texts are added to its standard error.
  ProcessResult RunAnsweringBoxes(const std::vector<std::string>& args) {
    std::future<ProcessResult> run =
        std::async(std::launch::async, [&] { return RunKestrune(args); });
    std::string boxes;
    while (run.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout) {
      std::string dialog = WaitForMessageBox(1);
      if (dialog.empty()) continue;
      boxes += Probe("find", {"#32770"}).out;
      ClickOk(dialog);
    }
    ProcessResult r = run.get();
    r.err += boxes;
    output += boxes;
    return r;
  }
};

TEST_P(WineRunTest, FirstRunsThroughTheWindowThenNumberAndPrune) {
  std::string a = Backup("09122026", 300000);
  // The local backup tool's window is open: the run waits, its strip showing.
  BackgroundProcess tool(
      "wine", {Build(GetParam()) + "/window_probe.exe", "hold", "Varomel - Salvatrix", "6"}, ".");
  ASSERT_FALSE(WaitForXWindow("^Varomel - Salvatrix$").empty());
  std::future<ProcessResult> run = std::async(std::launch::async, [&] { return RunKestrune(); });

  ProcessResult probe = Probe("find", {"Custovel", "Custovel - "});
  ASSERT_EQ(probe.exit_status, 0) << "no visible window of class Custovel";
  EXPECT_NE(probe.out.find("title=Custovel - Última copia: "), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("tool=1\ntopmost=1\n"), std::string::npos) << probe.out;
  // A 1366 x 768 screen without a taskbar: right edge on the screen's, bottom
  // one pixel below the work area.
  EXPECT_NE(probe.out.find("rect=852,724,514,45\n"), std::string::npos) << probe.out;
  std::string strip = WaitForXWindow("^Custovel - ");
  ASSERT_FALSE(strip.empty());
  EXPECT_EQ(XGeometry(strip), (std::vector<int>{852, 724, 514, 45}));

  ProcessResult first = run.get();
  output = first.out + first.err;
  ASSERT_EQ(first.exit_status, 0) << output;
  EXPECT_EQ(peer_->Keys(), (std::vector<std::string>{"ABCDE/", "ABCDE/QX7BACKUP-00001.set",
                                                     "ABCDE/QX7BACKUP-00001_001.LZX"}));
  ExpectRestored("QX7BACKUP-00001", false, {a});
  EXPECT_EQ(Local(), std::vector<std::string>{a}) << "parts and archive are gone";

  // The run log and the ledger as Windows writes them: Windows-1252, CR LF.
  std::string log = ReadFile(inst.program_folder + "/logcustovel.log");
  EXPECT_NE(log.find(" Esperando finalizaci\xF3n de backup local...\r\n"), std::string::npos)
      << log;
  EXPECT_EQ(LogMessages().back(), "Subida finalizada...");
  std::vector<std::string> ledger = text::SplitLines(Ledger());
  ASSERT_EQ(ledger.size(), 2u);
  EXPECT_EQ(ledger[1], inst.ProgramPath(inst.backup_folder) + "\\" + a);
  EXPECT_EQ(Ledger().find("\n"), Ledger().find("\r\n") + 1);
  std::string config = ReadFile(inst.program_folder + "/Morvessa.exe.config");
  EXPECT_NE(config.find("<add key=\"ultimo_lzx\" value=\"" + Today() + "\" />\r\n"),
            std::string::npos)
      << config;

  std::string b = Backup("10122026", 200000);
  HostConfig("10/12/2026 23:00", Today());
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  std::string c = Backup("11122026", 100000);
  HostConfig("11/12/2026 23:00", Today());
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  EXPECT_EQ(peer_->Keys(), (std::vector<std::string>{
                               "ABCDE/QX7BACKUP-00002.set", "ABCDE/QX7BACKUP-00002_001.LZX",
                               "ABCDE/QX7BACKUP-00003.set", "ABCDE/QX7BACKUP-00003_001.LZX"}));
  ExpectRestored("QX7BACKUP-00002", false, {b});
  ExpectRestored("QX7BACKUP-00003", false, {c});
}

TEST_P(WineRunTest, SevenZipForWindowsWritesTheStubAndVolumes) {
  Settings(peer_->host(), true, 1);
  std::string a = Backup("09122026", 1500000), b = Backup("10122026", 900000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  std::vector<std::string> keys = peer_->Keys();
  EXPECT_NE(std::find(keys.begin(), keys.end(), "ABCDE/QX7BACKUP-00001.exe"), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "ABCDE/QX7BACKUP-00001.7z.001"), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "ABCDE/QX7BACKUP-00001.7z.002"), keys.end());
  ExpectRestored("QX7BACKUP-00001", true, {a, b});
  EXPECT_EQ(Local(), (std::vector<std::string>{a, b}));
}

// EncryptTo on Windows, both packings (7-Zip given the password through a
// pipe on its standard input), opened on Linux with age and 7-Zip alone.
TEST_P(WineRunTest, EncryptedSetsMadeOnWindowsOpenOnLinux) {
  testing::TempDir office;
  ASSERT_EQ(RunProcess("age-keygen", {"-o", office / "office.key"}, office.path()).exit_status, 0);
  std::string recipient =
      text::Trim(RunProcess("age-keygen", {"-y", office / "office.key"}, office.path()).out);
  extra_setup = "EncryptTo=" + recipient + "\r\n";
  for (bool seven_zip : {false, true}) {
    SCOPED_TRACE(seven_zip ? "7-Zip" : "zip");
    Prepare();
    Settings(peer_->host(), seven_zip, 1);
    // A new day each time: the first one's file is in the ledger.
    std::string a = Backup(seven_zip ? "10122026" : "09122026", 1500000);
    ASSERT_EQ(RunKestrune().exit_status, 0) << output;
    std::string pieces = office / (seven_zip ? "7z" : "zip");
    std::vector<std::string> names = Bucket().Download("ABCDE/", pieces);
    ProcessResult age = RunProcess(
        "age", {"-d", "-i", office / "office.key", pieces + "/QX7BACKUP-00001.key"}, office.path());
    ASSERT_EQ(age.exit_status, 0) << age.err;
    std::string password = text::Trim(age.out);
    std::string archive = pieces + "/QX7BACKUP-00001.7z.001";
    if (!seven_zip) {
      std::string joined;
      for (uint32_t k = 1; fs::exists(pieces + "/" + PartName("QX7BACKUP-00001", k)); ++k)
        joined += ReadFile(pieces + "/" + PartName("QX7BACKUP-00001", k));
      archive = pieces + "/joined.zip";
      WriteFile(archive, joined);
    }
    ProcessResult x =
        RunProcess("7z", {"x", "-p" + password, "-o" + pieces + "/out", archive}, office.path());
    ASSERT_EQ(x.exit_status, 0) << x.out;
    EXPECT_TRUE(ReadFile(pieces + "/out/" + a) == originals[a]) << "byte for byte";
    EXPECT_NE(RunProcess("7z", {"t", "-pwrong", archive}, office.path()).exit_status, 0);
  }
}

// The Windows program's own client sends the pings too, and each run writes
// one event log entry. Wine's ReportEventW accepts and drops an entry, so
// its return value proves nothing: the call is seen in Wine's +eventlog
// trace, which shows an information entry's text as a "trace:" line and an
// error entry's as an "err:" one.
// A piece in chunks whose second chunk is cut on the way: the next run goes
// on from the record beside the piece (written, flushed and read back
// through the Windows file API) and sends the rest alone.
TEST_P(WineRunTest, APieceInChunksIsResumedByTheNextRun) {
  constexpr size_t kMiB = 1 << 20;
  std::string a = Backup("09122026", 12 * kMiB);
  testing::FaultProxy cut(peer_->port(), testing::Fault::Cut("PUT", "partNumber=2&", kMiB));
  extra_settings = "ChunkMiB=5\r\n";
  Settings(cut.host(), false);
  EXPECT_EQ(RunKestrune().exit_status, 1) << output;
  EXPECT_EQ(cut.hits(), 1);
  EXPECT_TRUE(text::Contains(ReadFile(inst.backup_folder + "/QX7BACKUP-00001_001.LZX.upload"),
                             "\npart 1 "));

  testing::FaultProxy counter(peer_->port(), testing::Fault{});
  Settings(counter.host(), false);
  HostConfig("09/12/2026 23:00", Today());
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  EXPECT_TRUE(text::Contains(ReadFile(inst.program_folder + "/logcustovel.log"),
                             "QX7BACKUP-00001_001.LZX: resumed at 5 of 12 MiB"));
  EXPECT_LT(counter.received(), 8 * kMiB) << "the first chunk not sent again";
  ExpectRestored("QX7BACKUP-00001", false, {a});
  EXPECT_EQ(Local(), std::vector<std::string>{a});
}

TEST_P(WineRunTest, PingsAndTheEventLogEntryOfEachRun) {
  const std::string ok = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nOK";
  std::vector<std::vector<testing::Step>> answers(
      2, std::vector<testing::Step>{testing::ReadRequest(), testing::Send(ok)});
  testing::ScriptedServer sink(answers);
  extra_sections = "[Monitor]\r\nPingURL=" + sink.url("/ping/t0ken") + "\r\n";
  Settings(peer_->host(), false);
  inst.launcher = {"env", "WINEDEBUG=+eventlog", "wine"};
  Backup("09122026", 1000);
  ProcessResult good = RunKestrune();
  ASSERT_EQ(good.exit_status, 0) << output;
  std::string seen = sink.Received();
  size_t start = seen.find("GET /ping/t0ken/start HTTP/1.0\r\n");
  ASSERT_NE(start, std::string::npos) << seen;
  EXPECT_NE(seen.find("POST /ping/t0ken HTTP/1.0\r\n", start), std::string::npos) << seen;
  EXPECT_TRUE(text::Contains(seen, "\r\n\r\nexit status 0\r\n")) << seen;
  EXPECT_TRUE(text::Contains(good.err, "ReportEventW")) << good.err;
  EXPECT_TRUE(text::Contains(good.err, "Custovel ABCDE: ejecuci")) << good.err;

  // A run that fails: an error entry with its status and what failed.
  extra_sections.clear();
  Settings("127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()), false);
  ProcessResult bad = RunAnsweringBoxes({"ABCDE"});
  ASSERT_EQ(bad.exit_status, 1) << output;
  EXPECT_TRUE(text::Contains(bad.err, "err:eventlog")) << bad.err;
  EXPECT_TRUE(text::Contains(bad.err, "estado 1: ")) << bad.err;
}

TEST_P(WineRunTest, AnUndeliveredSevenZipSetWaitsWholeInTheBackupFolder) {
  Settings(peer_->host(), true, 1);
  std::string a = Backup("09122026", 1500000);
  testing::FaultProxy proxy(
      peer_->port(),
      testing::Fault::Reply("PUT", ".7z.002", testing::HttpReply("503 Service Unavailable", "")));
  Settings(proxy.host(), true, 1);
  EXPECT_EQ(RunKestrune().exit_status, 1) << output;
  // 7-Zip wrote into the staging folder; after its success the volumes were
  // moved out with their set's record, nothing staged is left, and what the
  // bucket shows went: the volume that did not arrive waits with the record.
  EXPECT_EQ(Local(),
            (std::vector<std::string>{a, "QX7BACKUP-00001.7z.002", "QX7BACKUP-00001.set"}));

  Settings(peer_->host(), true, 1);
  HostConfig("09/12/2026 23:00", Today());
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  EXPECT_EQ(Local(), std::vector<std::string>{a});
  ExpectRestored("QX7BACKUP-00001", true, {a});
}

TEST_P(WineRunTest, ASevenZipThatCrashesFailsThePackingAndLedgersNothing) {
  Settings(peer_->host(), true, 1);
  fs::copy_file(Build(GetParam()) + "/crashing_7z.exe", inst.root / "7-Zip/7z.exe",
                fs::copy_options::overwrite_existing);
  std::string a = Backup("09122026", 300000);
  std::future<ProcessResult> run = std::async(std::launch::async, [&] { return RunKestrune(); });
  std::string dialog = WaitForMessageBox();
  ASSERT_FALSE(dialog.empty()) << "no message box";
  ProcessResult box = Probe("find", {"#32770"});
  EXPECT_NE(box.out.find("7-Zip failed with exit code -1073741819"), std::string::npos) << box.out;
  ClickOk(dialog);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(run.get().exit_status, 1);
  EXPECT_EQ(text::SplitLines(Ledger()).size(), 1u) << "a block that names no file";
  EXPECT_EQ(peer_->Keys(), std::vector<std::string>{"ABCDE/"});
  EXPECT_EQ(Local(), std::vector<std::string>{a});
}

TEST_P(WineRunTest, ASecondRunWhileTheFirstRunsRefusesInABox) {
  std::string a = Backup("09122026", 300000);
  BackgroundProcess tool(
      "wine", {Build(GetParam()) + "/window_probe.exe", "hold", "Varomel - Salvatrix", "8"}, ".");
  ASSERT_FALSE(WaitForXWindow("^Varomel - Salvatrix$").empty());
  std::future<ProcessResult> first =
      std::async(std::launch::async, [&] { return inst.Run({"ABCDE"}); });
  ASSERT_FALSE(WaitForXWindow("^Custovel - ").empty()) << "the first run holds at the wait";

  std::future<ProcessResult> second =
      std::async(std::launch::async, [&] { return inst.Run({"ABCDE"}); });
  std::string dialog = WaitForMessageBox();
  ASSERT_FALSE(dialog.empty()) << "no message box";
  ProcessResult box = Probe("find", {"#32770"});
  EXPECT_NE(box.out.find(std::string("label=") + kMsgAlreadyRunning + "\n"), std::string::npos)
      << box.out;
  ClickOk(dialog);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(second.get().exit_status, 2);

  ProcessResult r = first.get();
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  ExpectRestored("QX7BACKUP-00001", false, {a});
}

TEST_P(WineRunTest, ARefusedUploadKeepsItsPartForTheNextRun) {
  std::string denied = "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>";
  testing::FaultProxy proxy(
      peer_->port(),
      testing::Fault::Reply("PUT", "_001.LZX", testing::HttpReply("403 Forbidden", denied)));
  ExpectTheFailedPartKeptAndDelivered(proxy);
}

TEST_P(WineRunTest, StartedByHandItSaysSoInABoxAndEndsWhenTheUserPressesOk) {
  std::future<ProcessResult> run = std::async(std::launch::async, [&] { return RunKestrune({}); });
  std::string dialog = WaitForMessageBox();
  ASSERT_FALSE(dialog.empty()) << "no message box";
  ProcessResult box = Probe("find", {"#32770"});
  EXPECT_NE(box.out.find("title=Custovel\n"), std::string::npos) << box.out;
  EXPECT_NE(box.out.find("label=La aplicación no puede ejecutarse manualmente\n"),
            std::string::npos)
      << box.out;
  ASSERT_EQ(run.wait_for(std::chrono::seconds(2)), std::future_status::timeout)
      << "the box did not wait for its button";
  ClickOk(dialog);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(run.get().exit_status, 2);
}

// The same OpenSSL code as on Linux, with the authority in CAFile (a Windows
// path); without it the certificate is refused, the run says so in a box
// and nothing is lost.
TEST_P(WineRunTest, HttpsWithTheAuthorityInCAFileAndARefusedCertificate) {
  testing::TestCertificates certs;
  peer_ = std::make_unique<S3Peer>(certs.key(), certs.good(), certs.ca());
  std::string service = "localhost:" + std::to_string(peer_->port());
  Settings(service, false, 1, "CAFile=" + inst.ProgramPath(certs.ca()) + "\r\n");
  std::string a = Backup("09122026", 400000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  ExpectRestored("QX7BACKUP-00001", false, {a});

  std::string b = Backup("10122026", 1000);
  HostConfig("10/12/2026 23:00", Today());
  Settings(service, false, 1, "");
  std::future<ProcessResult> run = std::async(std::launch::async, [&] { return RunKestrune(); });
  std::string dialog = WaitForMessageBox();
  ASSERT_FALSE(dialog.empty()) << "no message box";
  ProcessResult box = Probe("find", {"#32770"});
  EXPECT_NE(box.out.find("No se pudo listar la carpeta remota ABCDE/"), std::string::npos)
      << box.out;
  EXPECT_NE(box.out.find("certificate verify failed"), std::string::npos) << box.out;
  ClickOk(dialog);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(run.get().exit_status, 1);
  EXPECT_EQ(peer_->Keys(), (std::vector<std::string>{"ABCDE/", "ABCDE/QX7BACKUP-00001.set",
                                                     "ABCDE/QX7BACKUP-00001_001.LZX"}));
  EXPECT_EQ(Local(), (std::vector<std::string>{a, b}));
}

// The same signing code as on Linux: a whole run in signature version 4
// against the RADOS Gateway, which checks it, into a bucket with Object
// Lock: the piece is locked as the settings ask.
TEST_P(WineRunTest, SignatureVersionFourAndObjectLockAgainstTheRadosGateway) {
  testing::RgwPeer rgw(false);
  TS3Storage s3(testing::RgwPeer::kAccessKeyId, testing::RgwPeer::kSecret, rgw.host(),
                [] { return LocalTimeFromUnix(std::time(nullptr)); });
  s3.SetUseSSL(false);
  ASSERT_TRUE(s3.Request("PUT", testing::RgwPeer::kBucket, "", {},
                         {{"x-amz-bucket-object-lock-enabled", "true"}}, "", nullptr))
      << s3.FailureText();
  reader = &rgw;
  access_key_id = testing::RgwPeer::kAccessKeyId;
  secret = testing::RgwPeer::kSecret;
  extra_settings = "Signature=4\r\nObjectLock=GOVERNANCE\r\nObjectLockDays=3\r\n";
  Settings(rgw.host(), false);
  std::string a = Backup("09122026", 400000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  ExpectRestored("QX7BACKUP-00001", false, {a});
  std::string retention;
  ASSERT_TRUE(s3.Request("GET", testing::RgwPeer::kBucket, "ABCDE/QX7BACKUP-00001_001.LZX",
                         {{"retention", ""}}, {}, "", &retention))
      << s3.FailureText();
  EXPECT_TRUE(text::Contains(retention, "<Mode>GOVERNANCE</Mode>")) << retention;
  reader = nullptr;
}

// The same retries and clock correction as on Linux: a 503, and a service
// whose clock is two hours behind the local one (s3rver under faketime).
TEST_P(WineRunTest, ThroughA503AndAClockTwoHoursOff) {
  peer_ = std::make_unique<S3Peer>("", "", "", "-2h");
  testing::FaultProxy proxy(
      peer_->port(),
      testing::Fault::Reply("PUT", "_001.LZX", testing::HttpReply("503 Service Unavailable", ""))
          .Times(1));
  extra_settings = "Retries=3\r\n";
  Settings(proxy.host(), false);
  std::string a = Backup("09122026", 300000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  EXPECT_EQ(proxy.hits(), 1);
  std::vector<std::string> log = LogMessages();
  auto logged = [&](const std::string& start) {
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string& l) { return text::StartsWith(l, start); });
  };
  EXPECT_TRUE(logged("Reloj local desfasado 2 h 00 min (adelantado)"));
  EXPECT_TRUE(logged("Reintentando QX7BACKUP-00001_001.LZX (intento 2 de 4)"));
  ExpectRestored("QX7BACKUP-00001", false, {a});
}

// kestrune-admin.exe, the console program, beside the uploader: encode, list
// and a restore of a zip-mode backup, byte for byte.
TEST_P(WineRunTest, TheAdminProgramEncodesListsAndRestores) {
  extra_settings = "[Test]\r\nPieceBytes=400000\r\n";
  Settings(peer_->host(), false);
  std::string a = Backup("09122026", 900000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  auto admin = [&](const std::vector<std::string>& args, const std::string& input = "") {
    WriteFile(inst.root / "stdin", input);
    std::vector<std::string> all = {"-c", "exec wine \"$0\" \"$@\" < \"$STDIN_FILE\"",
                                    Build(GetParam()) + "/kestrune-admin.exe"};
    all.insert(all.end(), args.begin(), args.end());
    return RunProcess("/bin/sh", all, inst.root.path(), {{"STDIN_FILE", inst.root / "stdin"}});
  };
  ProcessResult encoded = admin({"encode"}, "AKIAIOSFODNN7EXAMPLE\n");
  ASSERT_EQ(encoded.exit_status, 0) << encoded.err;
  EXPECT_EQ(text::Trim(encoded.out), EncodeCredential("AKIAIOSFODNN7EXAMPLE"));
  ProcessResult list = admin({"list", "ABCDE"});
  ASSERT_EQ(list.exit_status, 0) << list.err;
  EXPECT_NE(list.out.find("00001 "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("zip parts"), std::string::npos) << list.out;
  ProcessResult restore =
      admin({"restore", "ABCDE", "1", "--to", inst.ProgramPath(inst.root / "restored")});
  ASSERT_EQ(restore.exit_status, 0) << restore.out << restore.err;
  EXPECT_TRUE(ReadFile(inst.root / ("restored/" + a)) == originals[a]) << "byte for byte";
}

// Keys that a stolen shop key can write and Windows would resolve outside
// any target ("..\\..\\StartUp\\…", a drive-relative "C:…"), as the newest
// backup and its record: list, restore, verify and password leave them
// alone, name them, and nothing of them is written anywhere.
TEST_P(WineRunTest, HostileKeyNamesWriteNothingOutsideTheTarget) {
  Settings(peer_->host(), false);
  std::string a = Backup("09122026", 20000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  const std::vector<std::string> hostile = {
      "ABCDE/..\\..\\..\\..\\StartUp\\QX7BACKUP-00013.exe",
      "ABCDE/..\\..\\..\\..\\StartUp\\QX7BACKUP-00013.exe.001",
      "ABCDE/..\\..\\..\\..\\StartUp\\QX7BACKUP-00013.set", "ABCDE/C:QX7BACKUP-00014_001.LZX"};
  for (const std::string& key : hostile) peer_->Put(key, "MZ planted");
  auto admin = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = {Build(GetParam()) + "/kestrune-admin.exe"};
    all.insert(all.end(), args.begin(), args.end());
    return RunProcess("wine", all, inst.root.path());
  };
  std::string target = inst.root / "restored";
  fs::create_directories(target);
  const std::vector<std::pair<std::vector<std::string>, int>> commands = {
      {{"list", "ABCDE"}, 0},
      {{"restore", "ABCDE", "--to", inst.ProgramPath(target)}, 0},
      {{"verify", "ABCDE"}, 0},
      {{"password", "ABCDE", "13"}, 2},
  };
  for (const auto& [args, status] : commands) {
    SCOPED_TRACE(args[0]);
    ProcessResult r = admin(args);
    EXPECT_EQ(r.exit_status, status) << r.out << r.err;
    EXPECT_TRUE(text::Contains(r.err, "left alone: the key 'ABCDE/..\\..\\..\\..\\StartUp"))
        << r.err;
    EXPECT_TRUE(text::Contains(r.err, "'ABCDE/C:QX7BACKUP-00014_001.LZX'")) << r.err;
  }
  EXPECT_TRUE(ReadFile(target + "/" + a) == originals[a]) << "the genuine newest backup";
  // Nothing planted reached any disk Wine shows: the test's folders, the
  // prefix's drive C:, and where "..\\" from the work folder leads.
  for (const std::string& root :
       {inst.root.path(), std::string(std::getenv("WINEPREFIX")) + "/drive_c"}) {
    for (auto it =
             fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
      std::string name = it->path().filename().string();
      EXPECT_FALSE(text::Contains(name, "QX7BACKUP-00013") ||
                   text::Contains(name, "QX7BACKUP-00014"))
          << it->path();
    }
  }
  for (fs::path up = inst.root.path(); !up.empty() && up != up.root_path(); up = up.parent_path())
    EXPECT_FALSE(fs::exists(up.parent_path() / "StartUp")) << up.parent_path();
}

// The setup program as an installer uses it, on a PC where Kestrune never
// was (a Wine prefix of its own): a folder without the host's configuration
// refused, a silent install into the host application's folder, a whole run
// of what it installed, a second setup that keeps the settings unless told
// otherwise, a second folder in 7-Zip mode with an entry of its own, then
// the uninstallers one at a time, each taking its program and leaving the
// backups, the run log and the ledger.
TEST_P(WineRunTest, TheSetupProgramInstallsARunnableUploaderAndTheUninstallerKeepsTheBackups) {
  TempDir fresh;
  std::map<std::string, std::string> env{{"WINEPREFIX", fresh.path()}};
  struct StopServer {
    std::map<std::string, std::string>& env;
    ~StopServer() { RunProcess("wineserver", {"-k"}, ".", env); }
  } stop{env};
  ASSERT_EQ(RunProcess("wineboot", {"-i"}, fresh.path(), env).exit_status, 0);
  auto setup = [&](std::vector<std::string> options) {
    options.insert(options.begin(), Build(GetParam()) + "/kestrune-setup.exe");
    options.push_back("/D=C:\\Morvessa");  // NSIS wants it last and unquoted
    return RunProcess("wine", options, fresh.path(), env).exit_status;
  };
  std::string folder = fresh / "drive_c/Morvessa";
  auto key = [&](const std::string& windows_folder) {
    return RunProcess("wine",
                      {"reg", "query",
                       "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrune " +
                           windows_folder},
                      fresh.path(), env);
  };

  // No host configuration there: not the point-of-sale application's folder.
  std::vector<std::string> refused = {Build(GetParam()) + "/kestrune-setup.exe", "/S",
                                      "/ACCESSKEY=" + access_key_id, "/SECRET=" + secret,
                                      "/D=C:\\Morvessa"};
  ProcessResult no_config = RunProcess("wine", refused, fresh.path(), env);
  EXPECT_EQ(no_config.exit_status, 2);
  EXPECT_NE(no_config.err.find("no tiene Morvessa.exe.config"), std::string::npos) << no_config.err;
  EXPECT_FALSE(fs::exists(folder + "/kestrune.exe")) << "a refused setup puts nothing in place";
  fs::create_directories(folder);
  inst.program_folder = folder;
  HostConfig("11/12/2026 23:00", "");

  ASSERT_EQ(setup({"/S", "/ACCESSKEY=" + access_key_id, "/HOST=" + peer_->host(), "/USESSL=N"}), 2)
      << "no secret: refused";
  EXPECT_FALSE(fs::exists(folder + "/kestrune.exe")) << "a refused setup puts nothing in place";
  ASSERT_EQ(setup({"/S", "/ACCESSKEY=" + access_key_id, "/SECRET=" + secret,
                   "/HOST=" + peer_->host(), "/USESSL=N"}),
            0);
  std::string ini = ReadFile(folder + "/kestrune.ini");
  EXPECT_NE(ini.find("AccessKeyId=" + EncodeCredential(access_key_id) +
                     "\r\nSecretKey=" + EncodeCredential(secret) + "\r\n"),
            std::string::npos)
      << ini;
  ProcessResult registered = key("C:/Morvessa");
  EXPECT_NE(registered.out.find("C:\\Morvessa\\kestrune-uninstall.exe"), std::string::npos)
      << registered.out;
  auto event_source = [&] {
    return RunProcess(
        "wine",
        {"reg", "query",
         "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Kestrune"},
        fresh.path(), env);
  };
  ProcessResult source = event_source();
  EXPECT_NE(source.out.find("C:\\Morvessa\\kestrune.exe"), std::string::npos) << source.out;

  // The host starts the installed program in its folder, with its backups
  // in a folder inside.
  inst.backup_folder = folder + "/Respaldos";
  inst.binary = folder + "/kestrune.exe";
  inst.working_folder = folder;
  inst.launcher = {"env", "WINEPREFIX=" + fresh.path(), "wine"};
  fs::create_directories(inst.backup_folder);
  HostConfig("11/12/2026 23:00", "");
  std::string a = Backup("09122026", 300000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  ExpectRestored("QX7BACKUP-00001", false, {a});

  ASSERT_EQ(setup({"/S", "/HOST=elsewhere.example"}), 0);
  EXPECT_EQ(ReadFile(folder + "/kestrune.ini"), ini) << "an existing kestrune.ini stays";
  // Secret keys hold "/" and "+"; a value runs to the next option.
  std::string other_secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCY+EXAMPLEKEY";
  ASSERT_EQ(
      setup({"/S", "/REPLACEINI", "/ACCESSKEY=AKIAIOSFODNN7EXAMPLE", "/SECRET=" + other_secret,
             "/HOST=" + peer_->host(), "/USESSL=N", "/SIGNATURE=2"}),
      0);
  std::string replaced = ReadFile(folder + "/kestrune.ini");
  EXPECT_NE(replaced.find("SecretKey=" + EncodeCredential(other_secret) + "\r\n"),
            std::string::npos)
      << replaced;
  EXPECT_NE(replaced.find("Signature=2\r\n"), std::string::npos) << replaced;

  // A second shop folder on the same PC, in 7-Zip mode: an entry of its own.
  std::string second = fresh / "drive_c/Tienda2";
  fs::create_directories(second + "/Respaldos");
  WriteFile(second + "/Morvessa.exe.config", ReadFile(folder + "/Morvessa.exe.config"));
  std::vector<std::string> seven = {Build(GetParam()) + "/kestrune-setup.exe",
                                    "/S",
                                    "/ACCESSKEY=" + access_key_id,
                                    "/SECRET=" + secret,
                                    "/HOST=" + peer_->host(),
                                    "/USESSL=N",
                                    "/SEVENZIP=S",
                                    "/VOLUMEMB=20",
                                    "/D=C:\\Tienda2"};
  ASSERT_EQ(RunProcess("wine", seven, fresh.path(), env).exit_status, 0);
  std::string seven_ini = ReadFile(second + "/kestrune.ini");
  EXPECT_NE(seven_ini.find("7zipModo=S\r\nTama\xF1oParte=20\r\n"), std::string::npos) << seven_ini;
  seven[7] = "/VOLUMEMB=0";
  seven.insert(seven.begin() + 2, "/REPLACEINI");
  EXPECT_EQ(RunProcess("wine", seven, fresh.path(), env).exit_status, 2)
      << "a volume size out of range";
  EXPECT_EQ(ReadFile(second + "/kestrune.ini"), seven_ini);
  EXPECT_EQ(key("C:/Tienda2").exit_status, 0);
  EXPECT_EQ(key("C:/Morvessa").exit_status, 0);

  ASSERT_EQ(
      RunProcess("wine", {folder + "/kestrune-uninstall.exe", "/S"}, fresh.path(), env).exit_status,
      0);
  // The uninstaller works on from a copy of itself; the prefix's server
  // ends when it has.
  RunProcess("wineserver", {"-w"}, ".", env);
  EXPECT_NE(key("C:/Morvessa").exit_status, 0) << "still in Add/Remove Programs";
  EXPECT_EQ(key("C:/Tienda2").exit_status, 0) << "the other folder's entry stays";
  EXPECT_TRUE(fs::exists(second + "/kestrune.exe"));
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  // The records beside the ledger stay with it: what was packed.
  EXPECT_EQ(left, (std::vector<std::string>{"Morvessa.exe.config", "Respaldos",
                                            "archivos_subidos.log", "kestrune-registros",
                                            "logcustovel.log"}));
  EXPECT_EQ(Local(), std::vector<std::string>{a});
  ASSERT_EQ(
      RunProcess("wine", {second + "/kestrune-uninstall.exe", "/S"}, fresh.path(), env).exit_status,
      0);
  RunProcess("wineserver", {"-w"}, ".", env);
  EXPECT_NE(key("C:/Tienda2").exit_status, 0);
  EXPECT_NE(event_source().exit_status, 0) << "the last installation's event source goes with it";
  EXPECT_FALSE(fs::exists(second + "/kestrune.exe"));
  EXPECT_TRUE(fs::exists(second + "/Morvessa.exe.config"));
}

TEST_P(WineRunTest, FolderCodes) {
  // The same code in both builds; the long tables run for the 32-bit one,
  // the build the system is described as.
  if (GetParam() != "i686") GTEST_SKIP() << "run for i686";
  std::string usage = "Usage: kestrune FOLDERCODE [auto]";
  ExpectFolderCodes(
      *this,
      {
          {"--help", 0, usage, false},
          {"/?", 0, usage, false},
          {".", 2, kMsgBadFolderCode, false},
          {"..\\..", 2, kMsgBadFolderCode, false},
          {"AB\\CD", 2, kMsgBadFolderCode, false},
          {"AB/CD", 2, kMsgBadFolderCode, false},
          {"-x", 2, kMsgBadFolderCode, false},
          {"ABCDE", 0, "", true},
          {"ñandú", 0, "", true},
          {"A%20B", 0, "", true},
          {"FGHIJ" + std::string(9995, 'x'), 0, "", true},
      },
      [this](const std::vector<std::string>& args) { return RunAnsweringBoxes(args); });
}

// Another program holds the newest backup file open for writing, its size
// and time as they were: the sharing mode tells, and the run leaves it.
TEST_P(WineRunTest, AFileHeldOpenForWritingIsNotPacked) {
  std::string a = Backup("09122026", 20000);
  std::string b = Backup("10122026", 20000);
  TempDir capture;
  BackgroundProcess holder("wine",
                           {Build(GetParam()) + "/window_probe.exe", "write",
                            inst.ProgramPath(inst.backup_folder + "/" + b), "120"},
                           ".", capture / "out");
  ASSERT_TRUE(
      testing::WaitUntil([&] { return text::Contains(ReadFile(capture / "out"), "open"); }));
  extra_setup = "SettleWaitMinutes=0\r\n";
  Settings(peer_->host(), false);
  EXPECT_EQ(RunKestrune().exit_status, 1) << output;
  std::vector<std::string> log = LogMessages();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      b + " todavía se está escribiendo: queda para la próxima ejecución (otro "
                          "programa lo tiene abierto para escribir)"),
            log.end());
  EXPECT_FALSE(text::Contains(Ledger(), b));
  ExpectRestored("QX7BACKUP-00001", false, {a});
}

TEST_P(WineRunTest, HostConfigurationsKeepEveryByteButTheOneValue) {
  if (GetParam() != "i686") GTEST_SKIP() << "run for i686, as the folder codes";
  std::string folder = inst.root / "respaldos ultimo_lzx";
  fs::create_directories(folder);
  testing::WriteBackupFile(folder + "/Morvessa_05122026_2300.BAK",
                           testing::PseudoRandomBytes(20000, 5));
  ExpectHostConfigurations(*this, HostConfigCases(inst.ProgramPath(folder), false));
}

INSTANTIATE_TEST_SUITE_P(Windows, WineRunTest, ::testing::Values("i686", "x86_64"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kestrune
