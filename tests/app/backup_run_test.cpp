// The whole run of the real program, in a temporary installation, against
// s3rver and real 7-Zip; what arrives is read back with s3cmd and unpacked
// with unzip and 7z.
#include "app/backup_run_fixture.h"
#include "support/certificates.h"
#include "support/fault_proxy.h"
#include "support/scripted_server.h"

namespace kestrune {
namespace {

class BackupRunTest : public ::testing::Test, public BackupRunFixture {
 protected:
  void SetUp() override { Prepare(); }
};

TEST_F(BackupRunTest, FirstRunsNumberFromTheListingAndPruneWhatTheyOutgrow) {
  std::string a = Backup("09122026", 300000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  EXPECT_EQ(peer_->Keys(), (std::vector<std::string>{"ABCDE/", "ABCDE/QX7BACKUP-00001.set",
                                                     "ABCDE/QX7BACKUP-00001_001.LZX"}));
  ExpectRestored("QX7BACKUP-00001", false, {a});
  EXPECT_EQ(Local(), std::vector<std::string>{a}) << "parts, archive and record are gone";
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{
                               "Accediendo a la nube...", "Asignando espacio...", "Folder: ABCDE",
                               "Verificando copias...", "Comprimiendo archivos...",
                               "Subiendo archivos...", "Subida finalizada..."}));
  std::string config = ReadFile(inst.program_folder + "/Morvessa.exe.config");
  EXPECT_NE(config.find("<add key=\"ultimo_lzx\" value=\"" + Today() + "\" />\r\n"),
            std::string::npos)
      << config;
  EXPECT_EQ(config.find("\n", 0), config.find("\r\n") + 1) << "CR LF line ends";

  // The host makes a new local backup: number 00002; two keys listed, nothing pruned.
  std::string b = Backup("10122026", 200000);
  HostConfig("10/12/2026 23:00", Today());
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  EXPECT_EQ(peer_->Keys(),
            (std::vector<std::string>{"ABCDE/", "ABCDE/QX7BACKUP-00001.set",
                                      "ABCDE/QX7BACKUP-00001_001.LZX", "ABCDE/QX7BACKUP-00002.set",
                                      "ABCDE/QX7BACKUP-00002_001.LZX"}));
  ExpectRestored("QX7BACKUP-00002", false, {b});

  // And again: three keys listed, so every key without 00002 goes, the marker too.
  std::string c = Backup("11122026", 100000);
  HostConfig("11/12/2026 23:00", Today());
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  EXPECT_EQ(peer_->Keys(), (std::vector<std::string>{
                               "ABCDE/QX7BACKUP-00002.set", "ABCDE/QX7BACKUP-00002_001.LZX",
                               "ABCDE/QX7BACKUP-00003.set", "ABCDE/QX7BACKUP-00003_001.LZX"}))
      << "a record goes with its set";
  ExpectRestored("QX7BACKUP-00003", false, {c});
  EXPECT_NE(output.find("Custovel - Eliminando copias antiguas"), std::string::npos);
}

// A health-check service hears of each run: "/start" once the run holds its
// lock, then the URL itself (exit 0) or "/fail", with the exit status and the
// run's log lines. A service that is not there costs a log line and changes
// nothing. The URL, a credential, appears in nothing the run writes or shows.
TEST_F(BackupRunTest, TheHealthCheckServiceHearsHowEachRunEnded) {
  const std::string ok = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nOK";
  std::vector<std::vector<testing::Step>> answers(
      4, std::vector<testing::Step>{testing::ReadRequest(), testing::Send(ok)});
  testing::ScriptedServer sink(answers);
  const std::string token = "s3cr3t-t0ken";
  extra_sections = "[Monitor]\r\nPingURL=" + sink.url("/ping/" + token) + "\r\n";
  Settings(peer_->host(), false);
  Backup("09122026", 1000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  std::string outputs = output;
  // The service cannot be reached: the run fails, and says so to the sink.
  Settings("127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()), false);
  Backup("10122026", 1000);
  HostConfig("10/12/2026 23:00", "");
  EXPECT_EQ(RunKestrune().exit_status, 1) << output;
  outputs += output;
  std::string seen = sink.Received();
  std::vector<size_t> at;
  for (const std::string& line :
       {"GET /ping/" + token + "/start HTTP/1.0\r\n", "POST /ping/" + token + " HTTP/1.0\r\n",
        "GET /ping/" + token + "/start HTTP/1.0\r\n",
        "POST /ping/" + token + "/fail HTTP/1.0\r\n"}) {
    at.push_back(seen.find(line, at.empty() ? 0 : at.back() + 1));
    ASSERT_NE(at.back(), std::string::npos) << line << " in order in:\n" << seen;
  }
  std::string success = seen.substr(at[1], at[2] - at[1]);
  EXPECT_TRUE(text::Contains(success, "\r\n\r\nexit status 0\r\n")) << success;
  EXPECT_TRUE(text::Contains(success, " Subida finalizada...\r\n")) << success;
  std::string failure = seen.substr(at[3]);
  EXPECT_TRUE(text::Contains(failure, "\r\n\r\nexit status 1\r\n")) << failure;
  EXPECT_FALSE(text::Contains(failure, "Subida finalizada")) << "this run's lines alone";

  // Nobody listens for the pings: the run ends as it would, with a line for each.
  extra_sections =
      "[Monitor]\r\nPingURL=http://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()) +
      "/ping/" + token + "\r\n";
  Settings(peer_->host(), false);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  outputs += output;
  std::vector<std::string> log = LogMessages();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& m) {
                            return text::StartsWith(m, "No se pudo enviar el aviso de supervisión");
                          }),
            2);
  EXPECT_FALSE(text::Contains(outputs + ReadFile(inst.program_folder + "/logcustovel.log"), token));
}

// The two dates agree: the run skips while every newest backup file went,
// never while one waits (a clock that ran ahead once wrote tomorrow's date),
// and an automatic run never skips.
TEST_F(BackupRunTest, AnUploadedBackupIsSkippedUnlessOneWaitsOrTheRunIsAutomatic) {
  Backup("09122026", 1000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  HostConfig(Today(), Today());  // the newest local backup was uploaded before
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  std::vector<std::string> log = LogMessages();
  EXPECT_EQ(log.back(), "Verificando copias...");
  EXPECT_EQ(peer_->Keys().size(), 3u) << "the marker, the part and its record";

  std::string d = Backup("10122026", 1000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  log = LogMessages();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "ultimo_lzx coincide con UltimoBackUp, pero " + d +
                          " no se ha empaquetado todavía: no se omite la copia"),
            log.end());
  EXPECT_EQ(log.back(), "Subida finalizada...");
  ExpectRestored("QX7BACKUP-00002", false, {d});

  ASSERT_EQ(RunKestrune({"ABCDE", "auto"}).exit_status, 0) << output;
  EXPECT_EQ(LogMessages().back(), "No hay archivos a subir...");
}

TEST_F(BackupRunTest, OnlyTheThreeNewestArePackedAndAllFiveEnterTheLedger) {
  std::vector<std::string> names;
  for (const char* day : {"30122026", "31122026", "01012027", "02012027", "03012027"}) {
    names.push_back(Backup(day, 50000));
  }
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  ExpectRestored("QX7BACKUP-00001", false, {names[2], names[3], names[4]});
  std::string ledger = ReadFile(inst.program_folder + "/archivos_subidos.log");
  std::vector<std::string> lines = text::SplitLines(ledger);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(R"(Fecha: \d\d/\d\d/\d{4}( \d{1,2}:\d\d:\d\d)?)")));
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(lines[i + 1], inst.backup_folder + "/" + names[i]);

  // Nothing new since: no packing, one more ledger block, the pause, the end.
  HostConfig("03/01/2027 23:00", Today());
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_EQ(LogMessages().back(), "No hay archivos a subir...");
  EXPECT_EQ(text::SplitLines(ReadFile(inst.program_folder + "/archivos_subidos.log")).size(), 12u);
  EXPECT_EQ(peer_->Keys().size(), 3u);
}

TEST_F(BackupRunTest, ABigArchiveTravelsInFiftyMebibyteParts) {
  std::string a = Backup("09122026", 60u << 20), b = Backup("10122026", 60u << 20);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  for (int k = 1; k <= 3; ++k) {
    EXPECT_NE(output.find("Custovel - Subiendo parte " + std::to_string(k) +
                          "/3  (Tamaño máximo parte: 50MB)"),
              std::string::npos);
  }
  EXPECT_EQ(peer_->Get("ABCDE/QX7BACKUP-00001_001.LZX").size(), 52428800u);
  ExpectRestored("QX7BACKUP-00001", false, {a, b});
}

TEST_F(BackupRunTest, AFailedPartIsKeptAndTheNextRunDeliversIt) {
  testing::FaultProxy proxy(peer_->port(), testing::Fault::Cut("PUT", "_001.LZX", 200000));
  ExpectTheFailedPartKeptAndDelivered(proxy);
}

TEST_F(BackupRunTest, SevenZipVolumesTravelAndRestore) {
  Settings(peer_->host(), true, 1);
  std::string a = Backup("09122026", 1500000), b = Backup("10122026", 900000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  std::vector<std::string> keys = peer_->Keys();
  EXPECT_NE(std::find(keys.begin(), keys.end(), "ABCDE/QX7BACKUP-00001.exe"), keys.end());
  EXPECT_GE(keys.size(), 4u) << "marker, stub and at least two volumes";
  EXPECT_NE(output.find("Custovel - Subiendo parte 1/"), std::string::npos);
  EXPECT_NE(output.find(" (Tamaño máximo parte: 1MB)"), std::string::npos);
  ExpectRestored("QX7BACKUP-00001", true, {a, b});
  EXPECT_EQ(Local(), (std::vector<std::string>{a, b}));
}

TEST_F(BackupRunTest, AWholeRunOverHttpsWithAVerifiedService) {
  testing::TestCertificates certs;
  peer_ = std::make_unique<S3Peer>(certs.key(), certs.good(), certs.ca());
  // UseSSL is left to its default, https.
  Settings("localhost:" + std::to_string(peer_->port()), false, 1, "CAFile=" + certs.ca() + "\r\n");
  std::string a = Backup("09122026", 400000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  ExpectRestored("QX7BACKUP-00001", false, {a});

  // The same service without its authority: nothing is delivered, nothing lost.
  std::string b = Backup("10122026", 1000);
  HostConfig("10/12/2026 23:00", Today());
  Settings("localhost:" + std::to_string(peer_->port()), false, 1, "");
  EXPECT_EQ(RunKestrune().exit_status, 1);
  EXPECT_NE(output.find("certificate verify failed"), std::string::npos) << output;
  EXPECT_EQ(peer_->Keys(), (std::vector<std::string>{"ABCDE/", "ABCDE/QX7BACKUP-00001.set",
                                                     "ABCDE/QX7BACKUP-00001_001.LZX"}));
  EXPECT_EQ(Local(), (std::vector<std::string>{a, b}));
}

TEST_F(BackupRunTest, ABackupNameWithoutADateEndsTheRunAndPacksNothing) {
  Backup("09122026", 1000);
  WriteFile(inst.backup_folder + "/copia.bak", "x");
  EXPECT_EQ(RunKestrune().exit_status, 1);
  EXPECT_NE(output.find("'co/pi/a.ba' no es una fecha válida"), std::string::npos) << output;
  // The ledger block is written, but names no file: all stay candidates.
  std::vector<std::string> ledger =
      text::SplitLines(ReadFile(inst.program_folder + "/archivos_subidos.log"));
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_TRUE(text::StartsWith(ledger[0], "Fecha: "));
  EXPECT_EQ(peer_->Keys(), std::vector<std::string>{"ABCDE/"});
}

TEST_F(BackupRunTest, AHostConfigurationThatCannotBeRewrittenEndsTheRun) {
  std::string a = Backup("09122026", 1000);
  fs::create_directory(inst.program_folder + "/Morvessa.exe.config.kestrune-tmp");
  EXPECT_EQ(RunKestrune().exit_status, 1);
  EXPECT_NE(output.find("Morvessa.exe.config"), std::string::npos) << output;
  ExpectRestored("QX7BACKUP-00001", false, {a});  // delivered before the write-back
  EXPECT_NE(ReadFile(inst.program_folder + "/Morvessa.exe.config").find("value=\"\""),
            std::string::npos)
      << "left as it was";
}

// A server that answers every request with the same reply.
std::string Reply(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(BackupRunTest, ListingsThatCannotBeReadEndTheRunBeforeAnythingIsPacked) {
  const std::string ns = "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  struct Case {
    const char* name;
    std::string body;
    const char* message;
    const char* last_logged;
  } cases[] = {
      {"not XML", "not xml at all", "Not an XML document", "Folder: ABCDE"},
      {"bad date",
       ns + "<Contents><Key>ABCDE/x</Key><LastModified>yesterday</LastModified></Contents></"
            "ListBucketResult>",
       "no es una fecha y hora válida", "Folder: ABCDE"},
      {"no number",
       ns + "<Contents><Key>ABCDE/QX7BACKUP-.exe</Key><LastModified>2026-12-07T02:30:00.000Z</"
            "LastModified></Contents></ListBucketResult>",
       "no es un valor entero válido", "Verificando copias..."},
  };
  for (const Case& c : cases) {
    testing::ScriptedServer server({testing::ReadRequest(), testing::Send(Reply(c.body))}, 2);
    Settings("127.0.0.1:" + std::to_string(server.port()), false);
    Backup("09122026", 1000);
    EXPECT_EQ(RunKestrune().exit_status, 1) << c.name;
    EXPECT_NE(output.find(c.message), std::string::npos) << c.name << ": " << output;
    // The run log says what ended the run, after the last step it took.
    std::vector<std::string> log = LogMessages();
    ASSERT_GE(log.size(), 2u);
    EXPECT_NE(log.back().find(c.message), std::string::npos) << c.name;
    EXPECT_EQ(log[log.size() - 2], c.last_logged) << c.name;
    EXPECT_FALSE(fs::exists(inst.program_folder + "/archivos_subidos.log")) << c.name;
  }
}

}  // namespace
}  // namespace kestrune
