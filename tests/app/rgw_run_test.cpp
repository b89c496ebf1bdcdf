// Whole runs of the real program against Ceph's RADOS Gateway, a real S3
// implementation that checks both signature versions and pages its
// listings as S3 does: in signature version 2, 4 and auto, with path and
// virtual-host addressing. What arrives is read back with s3cmd and
// restored with unzip and 7z.
#include "app/backup_run_fixture.h"
#include "localfiles/packers.h"
#include "s3/multipart.h"
#include "s3/s3storage.h"
#include "support/fault_proxy.h"
#include "support/rgw_peer.h"

namespace kestrune {
namespace {

using testing::Fault;
using testing::FaultProxy;
using testing::RgwPeer;

struct Mode {
  std::string signature;  // "2", "4", "auto"
  bool virtual_host;
};

std::string Name(const Mode& m) {
  return "signature " + m.signature + (m.virtual_host ? ", virtual host" : ", path");
}

class RgwRunTest : public ::testing::Test, public BackupRunFixture {
 protected:
  void SetUp() override {
    rgw = std::make_unique<RgwPeer>();
    reader = rgw.get();
    access_key_id = RgwPeer::kAccessKeyId;
    secret = RgwPeer::kSecret;
    HostConfig("11/12/2026 23:00", "");
    inst.InstallSevenZip();
  }
  // Settings for the gateway itself, or for a proxy in front of it.
  void Use(const Mode& m, const std::string& proxy_host = "") {
    extra_settings = "Signature=" + m.signature +
                     "\r\nAddressing=" + (m.virtual_host ? "virtual" : "path") + "\r\n" +
                     more_settings;
    Settings(!proxy_host.empty() ? proxy_host
             : m.virtual_host    ? rgw->virtual_host()
                                 : rgw->host(),
             seven_zip);
  }
  std::vector<std::string> Keys() const { return rgw->Keys(); }

  std::unique_ptr<RgwPeer> rgw;
  bool seven_zip = false;
  std::string more_settings;
};

TEST_F(RgwRunTest, FirstRunsNumberAndPruneInEverySignatureAndAddressing) {
  for (const Mode& m : {Mode{"2", false}, Mode{"4", false}, Mode{"auto", true}, Mode{"4", true}}) {
    SCOPED_TRACE(Name(m));
    std::string folder = "F" + m.signature.substr(0, 1) + (m.virtual_host ? "V" : "P");
    Use(m);
    fs::remove(inst.program_folder + "/archivos_subidos.log");
    std::vector<std::string> files;
    for (int day = 1; day <= 3; ++day) {
      files.push_back(
          Backup("0" + std::to_string(day) + "122026", 300000 + static_cast<size_t>(day)));
      HostConfig("0" + std::to_string(day) + "/12/2026 23:00", "");
      ASSERT_EQ(RunKestrune({folder}).exit_status, 0) << output;
    }
    std::vector<std::string> keys;
    for (const std::string& k : Keys()) {
      if (text::StartsWith(k, folder + "/")) keys.push_back(k);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{
                        folder + "/QX7BACKUP-00002.set", folder + "/QX7BACKUP-00002_001.LZX",
                        folder + "/QX7BACKUP-00003.set", folder + "/QX7BACKUP-00003_001.LZX"}));
    ExpectRestored("QX7BACKUP-00003", false, {files[2]}, folder);
    for (const std::string& f : files) fs::remove(inst.backup_folder + "/" + f);
  }
}

TEST_F(RgwRunTest, SevenZipVolumesInVersionFour) {
  seven_zip = true;
  Use({"4", false});
  std::string a = Backup("09122026", 1500000), b = Backup("10122026", 900000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  std::vector<std::string> keys = Keys();
  EXPECT_NE(std::find(keys.begin(), keys.end(), "ABCDE/QX7BACKUP-00001.exe"), keys.end());
  ExpectRestored("QX7BACKUP-00001", true, {a, b});
  EXPECT_EQ(Local(), (std::vector<std::string>{a, b}));
}

TEST_F(RgwRunTest, AFolderOfMoreThanAThousandKeysIsListedPageByPage) {
  // 1,100 keys that sort before the backup's: the backup key comes on the
  // second page, and the numbering must find it there.
  TS3Storage s3(RgwPeer::kAccessKeyId, RgwPeer::kSecret, rgw->host(),
                [] { return LocalTimeFromUnix(std::time(nullptr)); });
  S3Options v4;
  v4.signature = S3Options::Signature::kV4;
  s3.SetOptions(v4);
  for (int i = 0; i < 1100; ++i) {
    MemoryStream data("x");
    ASSERT_TRUE(s3.PutObject(RgwPeer::kBucket, "ABCDE/A" + text::ZeroPad(i, 4), data, true))
        << s3.FailureText();
  }
  MemoryStream old("old backup");
  ASSERT_TRUE(s3.PutObject(RgwPeer::kBucket, "ABCDE/QX7BACKUP-00007_001.LZX", old, true));
  Use({"4", true});
  std::string a = Backup("09122026", 200000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  // Numbered after 7; every key without 00007 pruned, over pages too.
  EXPECT_EQ(Keys(),
            (std::vector<std::string>{"ABCDE/QX7BACKUP-00007_001.LZX", "ABCDE/QX7BACKUP-00008.set",
                                      "ABCDE/QX7BACKUP-00008_001.LZX"}));
  ExpectRestored("QX7BACKUP-00008", false, {a});
}

TEST_F(RgwRunTest, ARefusedUploadIsKeptForTheNextRun) {
  Mode m{"auto", false};
  std::string denied = "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>";
  FaultProxy proxy(rgw->port(),
                   Fault::Reply("PUT", "_001.LZX", testing::HttpReply("403 Forbidden", denied)));
  Use(m, proxy.host());
  std::string a = Backup("09122026", 300000);
  EXPECT_EQ(RunKestrune().exit_status, 1) << output;
  EXPECT_EQ(Local(),
            (std::vector<std::string>{a, "QX7BACKUP-00001.set", "QX7BACKUP-00001_001.LZX"}));
  Use(m);
  HostConfig("09/12/2026 23:00", Today());
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  EXPECT_EQ(Local(), std::vector<std::string>{a});
  ExpectRestored("QX7BACKUP-00001", false, {a});
}

TEST_F(RgwRunTest, FolderCodesThatNeedPercentEncoding) {
  for (const Mode& m : {Mode{"4", false}, Mode{"2", true}}) {
    for (const std::string code : {"ñandú", "A%20B", "A+B C"}) {
      SCOPED_TRACE(Name(m) + ", folder " + code);
      Use(m);
      fs::remove(inst.program_folder + "/archivos_subidos.log");
      std::string a = Backup("09122026", 100000);
      ASSERT_EQ(RunKestrune({code}).exit_status, 0) << output;
      ExpectRestored("QX7BACKUP-00001", false, {a}, code);
      fs::remove_all(inst.backup_folder);
      fs::create_directories(inst.backup_folder);
    }
  }
}

TEST_F(RgwRunTest, AutoSwitchesToVersionFourWhereVersionTwoIsRefused) {
  // As Amazon S3 answers a version-2 request for a bucket made since 2020.
  std::string refusal =
      "<Error><Code>InvalidRequest</Code><Message>The authorization mechanism you have provided is "
      "not "
      "supported. Please use AWS4-HMAC-SHA256.</Message></Error>";
  FaultProxy v4_only(rgw->port(),
                     Fault::ReplyWhenHeadHas("Authorization: AWS ",
                                             testing::HttpReply("400 Bad Request", refusal)));
  Use({"auto", false}, v4_only.host());
  std::string a = Backup("09122026", 300000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  EXPECT_EQ(v4_only.hits(), 1) << "one request in version 2, the rest in version 4";
  std::vector<std::string> log = LogMessages();
  EXPECT_NE(
      std::find(
          log.begin(), log.end(),
          "El servicio no admite la firma versión 2: se firma con la versión 4 (Signature=4)"),
      log.end());
  ExpectRestored("QX7BACKUP-00001", false, {a});
}

TEST_F(RgwRunTest, AnotherRegionNamedByTheServiceIsTakenOnce) {
  std::string refusal =
      "<Error><Code>AuthorizationHeaderMalformed</Code><Message>the region 'us-east-1' is wrong; "
      "expecting "
      "'eu-west-3'</Message><Region>eu-west-3</Region></Error>";
  FaultProxy elsewhere(rgw->port(),
                       Fault::ReplyWhenHeadHas("/us-east-1/s3/aws4_request",
                                               testing::HttpReply("400 Bad Request", refusal)));
  Use({"4", false}, elsewhere.host());
  std::string a = Backup("09122026", 300000);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  EXPECT_EQ(elsewhere.hits(), 1);
  std::vector<std::string> log = LogMessages();
  EXPECT_NE(
      std::find(
          log.begin(), log.end(),
          "El servicio indica la región eu-west-3 en lugar de us-east-1: se firma para eu-west-3 "
          "(Region=eu-west-3)"),
      log.end());
  ExpectRestored("QX7BACKUP-00001", false, {a});
}

TEST_F(RgwRunTest, ABodyChangedOnTheWayIsRefusedByItsDigestAndSentAgain) {
  // The gateway checks Content-MD5 (version 2) and the signed SHA-256
  // (version 4) of what arrives: the retry delivers.
  more_settings = "Retries=3\r\n";
  for (auto [signature, code] : {std::pair<std::string, std::string>{"2", "BadDigest"},
                                 {"4", "XAmzContentSHA256Mismatch"}}) {
    SCOPED_TRACE("signature " + signature);
    FaultProxy flip(rgw->port(), Fault::Flip("PUT", "_001.LZX", 5000).Times(1));
    Use({signature, false}, flip.host());
    fs::remove(inst.program_folder + "/archivos_subidos.log");
    fs::remove(inst.program_folder + "/logcustovel.log");
    std::string a = Backup("09122026", 300000);
    ASSERT_EQ(RunKestrune({"F" + signature}).exit_status, 0) << output;
    EXPECT_EQ(flip.hits(), 1);
    std::vector<std::string> log = LogMessages();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) {
      return text::StartsWith(l, "Reintentando QX7BACKUP-00001_001.LZX (intento 2 de 4)") &&
             text::Contains(l, code);
    }));
    ExpectRestored("QX7BACKUP-00001", false, {a}, "F" + signature);
  }
}

// A pending piece travels with its record's digests, unread before: the
// gateway itself refuses one that changed on disk since (Content-MD5 in
// version 2, the signed SHA-256 in version 4). Read once more, the piece is
// found changed: kept, reported, not sent again, nothing stored.
TEST_F(RgwRunTest, APieceChangedOnDiskIsRefusedByTheGatewaysDigestCheck) {
  for (std::string signature : {"2", "4"}) {
    SCOPED_TRACE("signature " + signature);
    std::string folder = "D" + signature;
    fs::remove(inst.program_folder + "/archivos_subidos.log");
    fs::remove(inst.program_folder + "/logcustovel.log");
    for (auto& e : fs::directory_iterator(inst.backup_folder)) fs::remove_all(e.path());
    std::string a = Backup("09122026", 300000);
    // The first run cannot deliver the part: it waits on disk.
    FaultProxy refusing(
        rgw->port(),
        Fault::Reply("PUT", "_001.LZX", testing::HttpReply("503 Service Unavailable", "")));
    more_settings.clear();
    Use({signature, false}, refusing.host());
    ASSERT_EQ(RunKestrune({folder}).exit_status, 1) << output;
    std::string part = inst.backup_folder + "/QX7BACKUP-00001_001.LZX";
    std::string bytes = ReadFile(part);
    bytes[1000] ^= 1;  // the disk changed a bit of the waiting part
    WriteFile(part, bytes);

    more_settings = "Retries=3\r\n";
    Use({signature, false});
    EXPECT_EQ(RunKestrune({folder}).exit_status, 1) << output;
    std::vector<std::string> log = LogMessages();
    EXPECT_NE(
        std::find(log.begin(), log.end(),
                  "No se sube QX7BACKUP-00001_001.LZX: cambió en el disco después de su registro"),
        log.end());
    EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const std::string& l) {
      return text::StartsWith(l, "Reintentando");
    })) << "not sent again";
    std::vector<std::string> keys = Keys();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), folder + "/QX7BACKUP-00001_001.LZX"), 0)
        << "the gateway stored nothing";
    EXPECT_EQ(Local(),
              (std::vector<std::string>{a, "QX7BACKUP-00001.set", "QX7BACKUP-00001_001.LZX"}));
  }
}

// The gateway honours encoding-type=url: kestrune-admin reads a key with a
// control character exactly, and shows it escaped.
TEST_F(RgwRunTest, TheAdminReadsAnyKeyTheGatewayHolds) {
  Use({"4", false});
  std::string a = Backup("09122026", 1000);
  ASSERT_EQ(RunKestrune({"BELL\x07"}).exit_status, 2) << "no such folder code for the uploader";
  ASSERT_EQ(RunKestrune({"ABCDE"}).exit_status, 0) << output;
  TS3Storage s3(RgwPeer::kAccessKeyId, RgwPeer::kSecret, rgw->host(),
                [] { return LocalTimeFromUnix(std::time(nullptr)); });
  s3.SetUseSSL(false);
  MemoryStream data("x");
  ASSERT_TRUE(s3.PutObject(RgwPeer::kBucket, "BELL\x07/QX7BACKUP-00001_001.LZX", data, true))
      << s3.FailureText();
  fs::copy_file(KESTRUNE_ADMIN_BINARY, inst.root / "kestrune-admin");
  ProcessResult r = RunProcess(inst.root / "kestrune-admin", {"report"}, inst.root.path());
  EXPECT_LE(r.exit_status, 1) << r.err;
  EXPECT_TRUE(text::Contains(r.out, "BELL\\x07 ")) << r.out;
  EXPECT_TRUE(text::Contains(r.out, "2 installations")) << r.out;
}

// A lock asked for, a bucket made without one: the run ends before any
// upload (not even the folder's marker) and says which setting. The
// gateway checks the lock request's signature in either version.
TEST_F(RgwRunTest, ALockAskedForABucketWithoutOneUploadsNothing) {
  for (auto [lock, signature] : {std::pair{"GOVERNANCE", "2"}, std::pair{"bucket", "4"}}) {
    SCOPED_TRACE(lock);
    more_settings = std::string("ObjectLock=") + lock + "\r\nObjectLockDays=7\r\n";
    Use({signature, false});
    std::string a = Backup("09122026", 1000);
    ASSERT_EQ(RunKestrune().exit_status, 1) << output;
    EXPECT_NE(
        output.find(std::string("ObjectLock=") + lock +
                    " en kestrune.ini: el bucket custovel-varomel no tiene Object Lock (404 Not "
                    "Found, ObjectLockConfigurationNotFoundError); no se sube nada sin bloqueo"),
        std::string::npos)
        << output;
    EXPECT_EQ(Keys(), std::vector<std::string>{});
    EXPECT_EQ(Local(), std::vector<std::string>{a});
  }
}

TEST_F(RgwRunTest, TheGatewayRefusesAWrongSecretInEitherVersion) {
  for (const Mode& m : {Mode{"2", false}, Mode{"4", false}}) {
    SCOPED_TRACE(Name(m));
    secret = "not-the-secret-0000000000000000000000000";
    Use(m);
    std::string a = Backup("09122026", 1000);
    ProcessResult r = RunKestrune();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("SignatureDoesNotMatch"), std::string::npos) << r.err;
    EXPECT_EQ(Local(), std::vector<std::string>{a});
  }
}

// EncryptTo against the gateway, both packings (signature 4): the key file
// travels as a piece, and each set opens with age and 7-Zip alone.
// Pieces in chunks on a gateway that lists open uploads and their chunks.
// A run killed in the middle of a piece is resumed by the next one, which
// asks the gateway which chunks it holds; a run killed right after starting
// an upload, before its record was written, leaves an upload that the next
// run aborts. In the end all arrives, restores, and no upload is left open.
TEST_F(RgwRunTest, PiecesInChunksResumeAndLeaveNoUploadOpen) {
  constexpr size_t kMiB = 1 << 20;
  more_settings = "ChunkMiB=5\r\nRetries=3\r\n";
  std::string a = Backup("09122026", 140 * kMiB);
  auto killed_at = [&](const std::string& request_part, const Mode& mode) {
    FaultProxy stall(rgw->port(), Fault::Stall("PUT", request_part).Times(1));
    Use(mode, stall.host());
    testing::TempDir capture;
    testing::BackgroundProcess run(inst.binary, {"ABCDE"}, inst.root.path(), capture / "out");
    ASSERT_TRUE(testing::WaitUntil([&] { return stall.hits() == 1; }));
    run.Signal(SIGKILL);
    EXPECT_EQ(run.WaitFor(10000), 128 + SIGKILL);
  };
  // The first piece goes first, its third chunk never.
  killed_at("partNumber=3&", Mode{"2", false});
  EXPECT_EQ(rgw->OpenUploads(), std::vector<std::string>{"ABCDE/QX7BACKUP-00001_001.LZX"});
  // The next run sends the pending pieces last first: killed as the last starts.
  HostConfig("09/12/2026 23:00", Today());
  killed_at("partNumber=1&", Mode{"4", false});
  EXPECT_EQ(rgw->OpenUploads(), (std::vector<std::string>{"ABCDE/QX7BACKUP-00001_001.LZX",
                                                          "ABCDE/QX7BACKUP-00001_003.LZX"}));
  // As if killed before its record was written.
  fs::remove(inst.backup_folder + "/QX7BACKUP-00001_003.LZX.upload");
  Use(Mode{"4", false});
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  std::string log = ReadFile(inst.program_folder + "/logcustovel.log");
  EXPECT_TRUE(text::Contains(log,
                             "Cancelada una subida en trozos que ningún registro nombra: "
                             "ABCDE/QX7BACKUP-00001_003.LZX"))
      << log;
  EXPECT_TRUE(text::Contains(log, "QX7BACKUP-00001_001.LZX: resumed at 10 of 50 MiB")) << log;
  EXPECT_TRUE(rgw->OpenUploads().empty());
  ExpectRestored("QX7BACKUP-00001", false, {a});
  EXPECT_EQ(Local(), std::vector<std::string>{a});

  // An upload in another folder, whose shop no longer runs: the office sees
  // and ends it; a young one only when asked for all.
  TS3Storage s3(RgwPeer::kAccessKeyId, RgwPeer::kSecret, rgw->host(),
                [] { return LocalTimeFromUnix(std::time(nullptr)); });
  s3.SetUseSSL(false);
  ASSERT_TRUE(s3::CreateUpload(s3, RgwPeer::kBucket, "GONE/QX7BACKUP-00004_001.LZX", {}))
      << s3.FailureText();
  fs::copy_file(KESTRUNE_ADMIN_BINARY, inst.root / "kestrune-admin");
  auto admin = [&](const std::vector<std::string>& args) {
    return RunProcess(inst.root / "kestrune-admin", args, inst.root.path());
  };
  ProcessResult listed = admin({"uploads", "--abort"});
  EXPECT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_TRUE(text::Contains(listed.out, "GONE/QX7BACKUP-00004_001.LZX  started 0 h ago  id "))
      << listed.out;
  EXPECT_TRUE(text::Contains(listed.out, "1 open upload, 0 aborted")) << listed.out;
  ProcessResult ended = admin({"uploads", "--abort", "--older-than", "0"});
  EXPECT_EQ(ended.exit_status, 0) << ended.err;
  EXPECT_TRUE(text::Contains(ended.out, "1 open upload, 1 aborted")) << ended.out;
  EXPECT_TRUE(rgw->OpenUploads().empty());
}

TEST_F(RgwRunTest, EncryptedSetsOpenWithTheOfficeKeyAlone) {
  testing::TempDir office;
  ASSERT_EQ(RunProcess("age-keygen", {"-o", office / "office.key"}, office.path()).exit_status, 0);
  std::string recipient =
      text::Trim(RunProcess("age-keygen", {"-y", office / "office.key"}, office.path()).out);
  extra_setup = "EncryptTo=" + recipient + "\r\n";
  for (bool packed_by_7zip : {false, true}) {
    SCOPED_TRACE(packed_by_7zip ? "7-Zip" : "zip");
    seven_zip = packed_by_7zip;
    Use(Mode{"4", false});
    // A new day each time: the first one's file is in the ledger.
    std::string a = Backup(packed_by_7zip ? "10122026" : "09122026", 1500000);
    std::string folder = packed_by_7zip ? "ENC7Z" : "ENCZP";
    ASSERT_EQ(RunKestrune({folder}).exit_status, 0) << output;
    std::string pieces = office / folder;
    Bucket().Download(folder + "/", pieces);
    ProcessResult age = RunProcess(
        "age", {"-d", "-i", office / "office.key", pieces + "/QX7BACKUP-00001.key"}, office.path());
    ASSERT_EQ(age.exit_status, 0) << age.err;
    std::string archive = pieces + "/QX7BACKUP-00001.exe.001";
    if (!packed_by_7zip) {
      std::string joined;
      for (uint32_t k = 1; fs::exists(pieces + "/" + PartName("QX7BACKUP-00001", k)); ++k)
        joined += ReadFile(pieces + "/" + PartName("QX7BACKUP-00001", k));
      archive = pieces + "/joined.zip";
      WriteFile(archive, joined);
    }
    ProcessResult x = RunProcess(
        "7z", {"x", "-p" + text::Trim(age.out), "-o" + pieces + "/out", archive}, office.path());
    ASSERT_EQ(x.exit_status, 0) << x.out;
    EXPECT_TRUE(ReadFile(pieces + "/out/" + a) == originals[a]) << "byte for byte";
  }
}

}  // namespace
}  // namespace kestrune
