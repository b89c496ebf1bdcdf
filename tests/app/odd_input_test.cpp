// Odd and hostile inputs against the real program: folder codes, host
// configurations, listings from a misbehaving service, backup folders and
// settings that cannot work, and what the program says of each.
#include "app/frm_backup.h"
#include "app/odd_input_cases.h"
#include "support/fault_proxy.h"

namespace kestrune {
namespace {

using testing::Fault;
using testing::FaultProxy;

// Every test here runs the real program against the installation that Prepare() builds before it.
class OddInputTest : public ::testing::Test, public BackupRunFixture {
 protected:
  void SetUp() override { Prepare(); }
};

// Cases run in order. Help flags end with 0, and rejected codes end with 2. Good codes back up
// into a folder named by their first five characters: "ñandú" keeps all five, and the
// 10,000-character code lands in "FGHIJ/". Invalid UTF-8 is quoted back with its bytes escaped
// rather than raw.
TEST_F(OddInputTest, FolderCodes) {
  std::string usage = "Usage: kestrune FOLDERCODE [auto]";
  // With no runner given, ExpectFolderCodes uses RunKestrune. Before each case it adds a fresh
  // dated backup, so a good code always has a file to pack. For a rejected code it checks that
  // neither folder changed.
  ExpectFolderCodes(*this, {
                               {"--help", 0, usage, false},
                               {"-h", 0, usage, false},
                               {"/?", 0, usage, false},
                               {".", 2, kMsgBadFolderCode, false},
                               {"..", 2, kMsgBadFolderCode, false},
                               {"../..", 2, kMsgBadFolderCode, false},
                               {" ", 2, kMsgBadFolderCode, false},
                               {"AB/CD", 2, kMsgBadFolderCode, false},
                               {"AB\\CD", 2, kMsgBadFolderCode, false},
                               {"-x", 2, kMsgBadFolderCode, false},
                               {"A\tB", 2, kMsgBadFolderCode, false},
                               {"AB\xFF\xFE", 2, "'AB\\xFF\\xFE' no es texto UTF-8 válido", false},
                               {"ABCDE", 0, "", true},
                               {"ñandú", 0, "", true},
                               {"A%20B", 0, "", true},
                               {"FGHIJ" + std::string(9995, 'x'), 0, "", true},
                           });
}

TEST_F(OddInputTest, HostConfigurationsKeepEveryByteButTheOneValue) {
  // The backup folder's path holds "ultimo_lzx" too: only the element's
  // value is the one to rewrite.
  std::string folder = inst.root / "respaldos ultimo_lzx";
  // The folder name also contains "ultimo_lzx". A rewrite that matched that text anywhere, rather
  // than the element's value, would change this path too and fail the byte comparison.
  fs::create_directories(folder);
  // This backup file is what each run packs. ExpectHostConfigurations deletes the ledger before
  // every run, so the same file counts as new each time.
  testing::WriteBackupFile(folder + "/Morvessa_05122026_2300.BAK",
                           testing::PseudoRandomBytes(20000, 5));
  // Passing true adds the symbolic-link case, which checks that the link is still a link after the
  // rewrite.
  ExpectHostConfigurations(*this, HostConfigCases(folder, true));
}

// These keys really exist in the bucket, outside ABCDE/. Pruning must leave them untouched.
TEST_F(OddInputTest, KeysOutsideTheFolderAreNeverCountedOrDeleted) {
  for (const char* key : {"ZZZZZ/ABCDE-QX7BACKUP-00050_001.LZX", "OTHER/notes-about-ABCDE.txt",
                          "ZZZZZ/important.dat"}) {
    peer_->Put(key, "not ours");
  }
  auto listed = [](const std::string& key) {
    return "<Contents><Key>" + key +
           "</Key><LastModified>2026-12-01T02:30:00.000Z</LastModified><Size>8</Size></Contents>";
  };
  // The proxy serves these four entries in the listing. The last two start with ABCDE/ but contain
  // dot segments, and the log line below counts them among the 4 keys outside the folder.
  FaultProxy proxy(peer_->port(), Fault::Inject("GET", "?prefix=",
                                                listed("ZZZZZ/ABCDE-QX7BACKUP-00050_001.LZX") +
                                                    listed("OTHER/notes-about-ABCDE.txt") +
                                                    listed("ABCDE/../ZZZZZ/important.dat") +
                                                    listed("ABCDE/./QX7BACKUP-00060_001.LZX")));
  Settings(proxy.host(), false);
  // Three small files, one for each of the three runs.
  std::string a = Backup("09122026", 1000), b = Backup("10122026", 1000),
              c = Backup("11122026", 1000);
  // Removing the ledger and moving UltimoBackUp forward a day makes every run pack a set. That
  // gives three sets to number and prune.
  for (const char* day : {"09", "10", "11"}) {
    fs::remove(inst.program_folder + "/archivos_subidos.log");
    HostConfig(std::string(day) + "/12/2026 23:00", "");
    ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  }
  std::vector<std::string> log = LogMessages();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "El listado trajo 4 claves fuera de ABCDE/; no se cuentan ni se borran"),
            log.end());
  // Numbered from its own keys, pruned among its own keys only.
  EXPECT_EQ(peer_->Keys(), (std::vector<std::string>{
                               "ABCDE/QX7BACKUP-00002.set", "ABCDE/QX7BACKUP-00002_001.LZX",
                               "ABCDE/QX7BACKUP-00003.set", "ABCDE/QX7BACKUP-00003_001.LZX",
                               "OTHER/notes-about-ABCDE.txt", "ZZZZZ/ABCDE-QX7BACKUP-00050_001.LZX",
                               "ZZZZZ/important.dat"}));
}

TEST_F(OddInputTest, BackupFoldersThatCannotBeTheRunsAreRefusedAtStartUp) {
  // A plain file here is the path used by the "a file" case.
  WriteFile(inst.root / "a-file", "x");
  struct Case {
    std::string name;
    std::string config;
    std::string says;
  } cases[] = {
      {"empty", "<c><appSettings><add key=\"carpeta_respaldo_auto\" value=\"\"/></appSettings></c>",
       "'' no está definida"},
      {"missing", "<c><appSettings><add key=\"UltimoBackUp\" value=\"x\"/></appSettings></c>",
       "'' no está definida"},
      {"no appSettings", "<c/>", "'' no está definida"},
      {"the key in other letter case",
       "<c><appSettings><add key=\"Carpeta_Respaldo_Auto\" value=\"" + inst.backup_folder +
           "\"/></appSettings></c>",
       "'' no está definida"},
      {"a folder that does not exist",
       "<c><appSettings><add key=\"carpeta_respaldo_auto\" value=\"" + inst.root / "gone" +
           "\"/></appSettings></c>",
       "no existe o no es una carpeta"},
      {"a file",
       "<c><appSettings><add key=\"carpeta_respaldo_auto\" value=\"" + inst.root / "a-file" +
           "\"/></appSettings></c>",
       "no existe o no es una carpeta"},
      {"the root",
       "<c><appSettings><add key=\"carpeta_respaldo_auto\" value=\"/\"/></appSettings></c>",
       "es la raíz"},
  };
  // Each case writes a host configuration that must stop the run with status 2 and leave both
  // folders exactly as they were.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(inst.program_folder + "/Morvessa.exe.config", c.config);
    std::string before = Snapshot(inst);
    ProcessResult r = RunKestrune();
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find(kMsgNoConfig), std::string::npos) << r.err;
    // When the message starts with a quote, it must follow the key directly:
    // "carpeta_respaldo_auto '' no está definida". For "es la raíz" only "carpeta_respaldo_auto "
    // is required, and the message may appear elsewhere.
    EXPECT_NE(r.err.find("carpeta_respaldo_auto " + (c.says.substr(0, 1) == "'" ? c.says : "")),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(inst), before);
  }
}

// Each case rewrites kestrune.ini as a whole. A bad value must stop the run with status 2, name
// its key, and leave nothing packed.
TEST_F(OddInputTest, SettingsOutOfRangeAreRefusedNamingTheKey) {
  struct Case {
    std::string setup;
    std::string s3;
    std::string says;
  } cases[] = {
      {"", "Host=127.0.0.1:99999\r\n", "Host"},
      {"", "Host=127.0.0.1:abc\r\n", "Host"},
      {"", "Host=127.0.0.1/x\r\n", "Host"},
      {"7zipModo=S\r\nTamañoParte=0\r\n", "", "TamañoParte"},
      {"7zipModo=S\r\nTamañoParte=-3\r\n", "", "TamañoParte"},
      {"7zipModo=S\r\nTamañoParte=4096\r\n", "", "TamañoParte"},
      {"", "Retries=-1\r\n", "Retries"},
      {"", "Retries=three\r\n", "Retries"},
      {"", "BandwidthLimit=25:00,1M\r\n", "BandwidthLimit"},
      {"", "BandwidthLimit=1G\r\n", "BandwidthLimit"},
      {"", "BandwidthLimit=20:00,1M 08:00,off\r\n", "BandwidthLimit"},
      {"", "Signature=3\r\n", "Signature"},
      {"", "Addressing=vhost\r\n", "Addressing"},
      {"", "Region=\r\n", "Region"},
      {"SettleSeconds=-1\r\n", "", "SettleSeconds"},
      {"SettleWaitMinutes=1441\r\n", "", "SettleWaitMinutes"},
      // A point of small order: what is sealed to it opens for anyone.
      {"EncryptTo=age1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq5cu47z\r\n", "",
       "EncryptTo 'age1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq5cu47z' in kestrune.ini "
       "is a point of small order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup + c.s3);
    // Host cases supply their own Host line. Every other case gets the peer's host first, so that
    // only the setting under test is wrong.
    bool host_case = text::StartsWith(c.s3, "Host=");
    inst.WriteSettings(c.setup, S3Peer::kAccessKeyId, S3Peer::kSecret,
                       (host_case ? "" : "Host=" + peer_->host() + "\r\n") + c.s3 + "UseSSL=N\r\n");
    ProcessResult r = RunKestrune();
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find(kMsgNoConfig), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // A name beginning with QX7 in this listing would be a set that had been packed.
    for (const std::string& name : Local())
      EXPECT_FALSE(text::StartsWith(name, "QX7")) << name << ": nothing is packed";
  }
}

// Each failure must end the run with status 1 and appear with the same words on standard error and
// in the run log.
TEST_F(OddInputTest, FailuresSayWhatAndWhere) {
  std::string denied = "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>";
  struct Case {
    std::string name;
    Fault fault;
    std::string file;  // a local backup file to add
    std::string says;
  } cases[] = {
      {"a backup name without a date",
       {},
       "Morvessa.bak",
       "'Mo/rv/essa' no es una fecha válida (el archivo 'Morvessa.bak'"},
      {"a refused part",
       Fault::Reply("PUT", "_001.LZX", testing::HttpReply("403 Forbidden", denied)), "",
       "No se pudo subir QX7BACKUP-00001_001.LZX: 403 Forbidden, AccessDenied: Access Denied"},
      {"a redirected part",
       Fault::Reply("PUT", "_001.LZX", testing::HttpReply("307 Temporary Redirect", "")), "",
       "No se pudo subir QX7BACKUP-00001_001.LZX: 307 Temporary Redirect"},
      {"a part that times out", Fault::Stall("PUT", "_001.LZX"), "",
       "No se pudo subir QX7BACKUP-00001_001.LZX: 10060,Connection timed out"},
      {"a listing cut short",
       Fault::Reply("GET", "?prefix=", testing::HttpReply("200 OK", "<ListBucketResult><Conte")),
       "", "No se pudo leer el listado de ABCDE/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_ = std::make_unique<S3Peer>();  // an empty bucket for each case
    // Timeout limits how long the stalled PUT holds the run.
    extra_settings = "Timeout=1500\r\n";
    std::unique_ptr<FaultProxy> proxy;
    // Only cases with a fault go through a proxy. The case with the dateless name has an empty
    // Fault and talks to the peer directly.
    if (c.fault.kind != Fault::kNone) proxy = std::make_unique<FaultProxy>(peer_->port(), c.fault);
    Settings(proxy ? proxy->host() : peer_->host(), false);
    Backup("09122026", 20000);
    // The dateless name is reported with the characters the program read as its date.
    if (!c.file.empty()) WriteFile(inst.backup_folder + "/" + c.file, "x");
    ProcessResult r = RunKestrune();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    std::vector<std::string> log = LogMessages();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) {
      return text::Contains(l, c.says);
    })) << "not in the run log";
    // Emptying the backup folder and deleting the ledger leaves the next case only its own files,
    // all counted as new.
    fs::remove_all(inst.backup_folder);
    fs::create_directories(inst.backup_folder);
    fs::remove(inst.program_folder + "/archivos_subidos.log");
  }
}

TEST_F(OddInputTest, ABackupNameWithALineBreakIsSkippedNotPacked) {
  std::string a = Backup("09122026", 20000);
  // The line break is part of the file name itself.
  WriteFile(inst.backup_folder + "/Morvessa_10122026_2300\n.BAK", "odd");
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  // Only a is in the set; the odd file is skipped rather than packed.
  ExpectRestored("QX7BACKUP-00001", false, {a});
  std::vector<std::string> log = LogMessages();
  // The log shows the control character escaped as \x0A, so the message stays on one line.
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "No se empaqueta un archivo cuyo nombre lleva un carácter de control: "
                      "'Morvessa_10122026_2300\\x0A.BAK'"),
            log.end());
  // A line break inside a ledger entry would change this count.
  EXPECT_EQ(text::SplitLines(ReadFile(inst.program_folder + "/archivos_subidos.log")).size(), 2u);
}

TEST_F(OddInputTest, ASettingsFileWithAByteOrderMarkAndWindowsLetters) {
  // The file opens with a UTF-8 byte order mark, while the TamañoParte key is written as a single
  // Windows-1252 byte. The credentials go through EncodeCredential before they are written.
  std::string ini =
      "\xEF\xBB\xBF[Setup]\r\n7zipModo=S\r\nTama\xF1oParte=1\r\n[S3]\r\nAccessKeyId=" +
      EncodeCredential(S3Peer::kAccessKeyId) +
      "\r\nSecretKey=" + EncodeCredential(S3Peer::kSecret) + "\r\nHost=" + peer_->host() +
      "\r\nUseSSL=N\r\n";
  WriteFile(inst.root / "kestrune.ini", ini);
  // The file is readable and writable by its owner only, and the run must still read it.
  fs::permissions(inst.root / "kestrune.ini", fs::perms::owner_read | fs::perms::owner_write);
  // 1,500,000 bytes is more than one 1 MiB volume, so the check below expects a second volume.
  // That second volume only exists if TamañoParte=1 was read despite its encoding.
  std::string a = Backup("09122026", 1500000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  std::vector<std::string> keys = peer_->Keys();
  EXPECT_NE(std::find(keys.begin(), keys.end(), "ABCDE/QX7BACKUP-00001.exe"), keys.end())
      << "7-Zip mode";
  EXPECT_NE(std::find(keys.begin(), keys.end(), "ABCDE/QX7BACKUP-00001.exe.002"), keys.end())
      << "1 MiB volumes";
  // The set is restored in 7-Zip mode to confirm that the volumes rebuild a.
  ExpectRestored("QX7BACKUP-00001", true, {a});
}

}  // namespace
}  // namespace kestrune
