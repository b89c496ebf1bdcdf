// A ransomed shop PC against Ceph's RADOS Gateway with two users: the
// office protects the bucket, the shop's key uploads locked backups, and
// then, as the attacker holding that key, tries to destroy them: deletes,
// an overwrite, fake newer backups. The office restores the original
// bytes, verification sees the overwrite, and the prune names the fakes
// and deletes nothing real.
#include <ctime>
#include <iostream>

#include "app/backup_run_fixture.h"
#include "localfiles/settings.h"
#include "localfiles/zip_parts.h"
#include "s3/s3storage.h"
#include "support/rgw_peer.h"

namespace kestrune {
namespace {

using testing::RgwPeer;

constexpr char kShopKey[] = "KESTRUNESHOPKEY00001";
constexpr char kShopSecret[] = "kestrune-shop-secret-0000000000000000000";
constexpr char kOffice[] = "arn:aws:iam:::user/kestrune";  // the gateway's first user
constexpr char kEveryShop[] = "arn:aws:iam:::root";        // every user of the default tenant

class RgwLockTest : public ::testing::Test, public BackupRunFixture {
 protected:
  void SetUp() override {
    rgw = std::make_unique<RgwPeer>(false);
    rgw->AddUser("shop", kShopKey, kShopSecret);
    reader = rgw.get();
    access_key_id = kShopKey;
    secret = kShopSecret;
    inst.InstallSevenZip();
    fs::copy_file(KESTRUNE_ADMIN_BINARY, inst.root / "kestrune-admin");
    OfficeSettings();
  }
  // The office's settings: its own key, and a clock `clock_days` ahead.
  void OfficeSettings() {
    WriteFile(inst.root / "office.ini",
              "[S3]\r\nAccessKeyId=" + EncodeCredential(RgwPeer::kAccessKeyId) + "\r\nSecretKey=" +
                  EncodeCredential(RgwPeer::kSecret) + "\r\nHost=" + rgw->host() +
                  "\r\nUseSSL=N\r\nSignature=4\r\nKeepDays=1\r\n[Test]\r\nAdminClockDays=" +
                  std::to_string(clock_days) + "\r\n");
  }
  ProcessResult Office(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", inst.root / "office.ini"});
    ProcessResult r = RunProcess(inst.root / "kestrune-admin", args, inst.root.path());
    said = r.out + r.err;
    return r;
  }
  // Three days of runs of the shop's uploader into `folder`; the backups' files.
  std::vector<std::string> Runs(const std::string& folder, const std::string& lock, int days) {
    extra_settings =
        "Signature=4\r\nObjectLock=" + lock + "\r\nObjectLockDays=" + std::to_string(days) + "\r\n";
    Settings(rgw->host(), false);
    fs::remove(inst.program_folder + "/archivos_subidos.log");  // the same files go again
    std::vector<std::string> files;
    for (int day = 1; day <= 3; ++day) {
      files.push_back(
          Backup("0" + std::to_string(day) + "122026", 200000 + static_cast<size_t>(day)));
      HostConfig("0" + std::to_string(day) + "/12/2026 23:00", "");
      EXPECT_EQ(RunKestrune({folder}).exit_status, 0) << output;
    }
    for (const std::string& f : files) fs::remove(inst.backup_folder + "/" + f);
    return files;
  }
  // An S3 client with the shop's key (the attacker's), or the office's.
  std::unique_ptr<TS3Storage> Client(const std::string& id, const std::string& key) {
    auto s3 = std::make_unique<TS3Storage>(id, key, rgw->host(),
                                           [] { return LocalTimeFromUnix(std::time(nullptr)); });
    S3Options v4;
    v4.signature = S3Options::Signature::kV4;
    s3->SetOptions(v4);
    s3->SetUseSSL(false);
    return s3;
  }
  // kestrune-admin list --versions, as lines.
  std::vector<std::string> Versions(const std::string& folder) {
    EXPECT_EQ(Office({"list", folder, "--versions"}).exit_status, 0) << said;
    return text::SplitLines(said);
  }

  std::unique_ptr<RgwPeer> rgw;
  int clock_days = 0;
  std::string said;
};

TEST_F(RgwLockTest, ARansomedShopKeyCannotDestroyItsBackups) {
  // The office protects the bucket: made with a lock, shop keys put-only.
  ASSERT_EQ(
      Office({"protect", "--admin", kOffice, "--shops", kEveryShop, "--days", "1"}).exit_status, 0)
      << said;
  EXPECT_TRUE(text::Contains(said, "Made bucket custovel-varomel with Object Lock")) << said;
  EXPECT_FALSE(text::Contains(said, "DOES NOT HOLD")) << said;
  // Run again, it finds everything in place; a weaker lock is refused.
  EXPECT_EQ(
      Office({"protect", "--admin", kOffice, "--shops", kEveryShop, "--days", "1"}).exit_status, 0)
      << said;
  EXPECT_EQ(Office({"protect", "--admin", kOffice, "--shops", kEveryShop, "--days", "1", "--mode",
                    "COMPLIANCE", "--dry-run"})
                .exit_status,
            0);
  EXPECT_EQ(
      Office({"protect", "--admin", kOffice, "--shops", kEveryShop, "--days", "0"}).exit_status, 2);

  // Whole runs with the shop's key: per-object GOVERNANCE locks for two
  // days, and the bucket's default (one day; the setting's days unused).
  std::vector<std::string> files = Runs("ABCDE", "GOVERNANCE", 2);
  std::vector<std::string> plain = Runs("FGHIJ", "bucket", 5);
  ASSERT_EQ(Office({"restore", "ABCDE", "--to", inst.root / "restored"}).exit_status, 0) << said;
  EXPECT_EQ(ReadFile(inst.root / ("restored/" + files[2])), originals[files[2]]);
  ASSERT_EQ(Office({"report", "--deep"}).exit_status, 0) << said;
  for (const std::string& line : text::SplitLines(said)) {
    if (!text::StartsWith(line, "ABCDE ") && !text::StartsWith(line, "FGHIJ ")) continue;
    size_t at = line.find("GOVERNANCE until ");
    ASSERT_NE(at, std::string::npos) << line;
    std::tm until{};
    ASSERT_NE(strptime(line.substr(at + 17, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &until), nullptr)
        << line;
    long long days = text::StartsWith(line, "ABCDE") ? 2 : 1;
    EXPECT_LT(
        std::llabs(static_cast<long long>(timegm(&until)) - std::time(nullptr) - days * 86400), 600)
        << line;
  }
  EXPECT_EQ(Office({"verify", "ABCDE", "--all"}).exit_status, 0) << said;
  std::vector<std::string> before = Versions("ABCDE");
  // One version of the folder's marker, whatever the number of runs.
  EXPECT_EQ(
      std::count_if(before.begin(), before.end(),
                    [](const std::string& l) { return text::StartsWith(l, "(folder marker)"); }),
      1)
      << said;

  // The attacker: no delete goes through, with or without a version.
  std::unique_ptr<TS3Storage> s3 = Client(kShopKey, kShopSecret);
  std::string piece = "ABCDE/QX7BACKUP-00003_001.LZX";
  for (const std::string& line : before) {
    if (!text::StartsWith(line, "QX7BACKUP")) continue;
    std::string key = "ABCDE/" + line.substr(0, line.find(' '));
    std::string version = line.substr(line.rfind(' ') + 1);
    EXPECT_FALSE(s3->Request("DELETE", RgwPeer::kBucket, key, {{"versionId", version}}, {}, "",
                             nullptr, {204}))
        << key;
    EXPECT_EQ(s3->LastStatusCode(), 403) << key;
    EXPECT_FALSE(s3->DeleteObject(RgwPeer::kBucket, key)) << key;
  }
  EXPECT_EQ(Versions("ABCDE"), before);

  // (d) The same bytes sent again (a resend): a version, no mark.
  MemoryStream original;
  ASSERT_TRUE(Client(RgwPeer::kAccessKeyId, RgwPeer::kSecret)
                  ->GetObject(RgwPeer::kBucket, piece, original));
  MemoryStream again(original.data());
  ASSERT_TRUE(s3->PutObject(RgwPeer::kBucket, piece, again, true,
                            {{"x-amz-acl", "bucket-owner-full-control"}}))
      << s3->FailureText();
  EXPECT_EQ(Versions("ABCDE").size(), before.size() + 1);
  EXPECT_EQ(Office({"report"}).exit_status, 0) << said;
  EXPECT_EQ(Office({"verify", "ABCDE", "3"}).exit_status, 0) << said;

  // (b) A consistent forgery over backup 00003: a set the uploader's own
  // packer made from junk, record and all, as new versions of its keys.
  std::time_t attacked = std::time(nullptr);
  testing::WaitUntil([&] { return std::time(nullptr) > attacked; });
  {
    TempDir junk;
    testing::WriteFile(junk / files[2], testing::PseudoRandomBytes(200003, 77));
    uint16_t count = 0;
    PieceSet forged;
    forged.base = "QX7BACKUP-00003";
    forged.pieces =
        PackZipIntoParts(junk / forged.base, {junk / files[2]}, 52428800, "", false, count);
    forged.files = {{files[2], 200003, 1797000000}};
    for (const Piece& p : forged.pieces) {
      MemoryStream bytes(ReadFile(junk / p.name));
      ASSERT_TRUE(s3->PutObject(RgwPeer::kBucket, "ABCDE/" + p.name, bytes, true,
                                {{"x-amz-acl", "bucket-owner-full-control"}}));
    }
    MemoryStream record(SetRecordText(forged));
    ASSERT_TRUE(s3->PutObject(RgwPeer::kBucket, "ABCDE/QX7BACKUP-00003.set", record, true,
                              {{"x-amz-acl", "bucket-owner-full-control"}}));
  }
  EXPECT_EQ(Office({"verify", "ABCDE", "3"}).exit_status, 1) << said;
  EXPECT_TRUE(text::Contains(said, "tampering: QX7BACKUP-00003_001.LZX: a version")) << said;
  EXPECT_TRUE(text::Contains(said, "tampering: QX7BACKUP-00003.set: a version")) << said;
  ASSERT_EQ(Office({"restore", "ABCDE", "3", "--to", inst.root / "genuine"}).exit_status, 0)
      << said;
  EXPECT_EQ(ReadFile(inst.root / ("genuine/" + files[2])), originals[files[2]]) << "byte for byte";
  EXPECT_TRUE(text::Contains(said, "(restored from the first versions)")) << said;
  // The newest healthy one is 00002: 00003 was written over.
  ASSERT_EQ(Office({"restore", "ABCDE", "--to", inst.root / "latest"}).exit_status, 0) << said;
  EXPECT_TRUE(text::Contains(said, "Taking QX7BACKUP-00002, the newest healthy backup")) << said;
  EXPECT_EQ(Office({"report", "--deep"}).exit_status, 1);
  EXPECT_TRUE(text::Contains(said, "tampering")) << said;

  // (a) Two 1-byte "newer" backups, without and with forged records, in a
  // folder of their own shop and (one key for all) in the other's.
  for (const char* base : {"QX7BACKUP-00004", "QX7BACKUP-00005"}) {
    MemoryStream part("x");
    ASSERT_TRUE(s3->PutObject(RgwPeer::kBucket, "FGHIJ/" + std::string(base) + "_001.LZX", part,
                              true, {{"x-amz-acl", "bucket-owner-full-control"}}));
    PieceSet fake;
    fake.base = base;
    fake.pieces = {{std::string(base) + "_001.LZX", 1, "9dd4e461268c8034f5c8564e155c67a6", ""}};
    MemoryStream record(SetRecordText(fake));
    ASSERT_TRUE(s3->PutObject(RgwPeer::kBucket, "FGHIJ/" + std::string(base) + ".set", record, true,
                              {{"x-amz-acl", "bucket-owner-full-control"}}));
  }
  std::vector<std::string> attacked_a = Versions("ABCDE"), attacked_f = Versions("FGHIJ");
  EXPECT_EQ(Office({"report"}).exit_status, 1);
  EXPECT_TRUE(text::Contains(said, "FGHIJ: 00004 anomaly: size: 0.0 MiB")) << said;

  // Forty days later, the office prunes: nothing goes in either folder,
  // each named with its rule.
  clock_days = 40;
  OfficeSettings();
  EXPECT_EQ(Office({"prune", "--all", "--bypass-governance"}).exit_status, 1) << said;
  EXPECT_TRUE(text::Contains(said, "ABCDE: NOT PRUNED: 00003 tampering: QX7BACKUP-00003")) << said;
  EXPECT_TRUE(text::Contains(said, "FGHIJ: NOT PRUNED: 00004 anomaly: size: ")) << said;
  EXPECT_EQ(Versions("ABCDE"), attacked_a);
  EXPECT_EQ(Versions("FGHIJ"), attacked_f);
  ASSERT_EQ(Office({"restore", "FGHIJ", "--to", inst.root / "plain"}).exit_status, 0) << said;
  EXPECT_EQ(ReadFile(inst.root / ("plain/" + plain[2])), originals[plain[2]]);

  // Once the office removes the fakes by hand (its key may), FGHIJ prunes
  // again: 00001 goes, the newest two healthy backups stay.
  auto office = Client(RgwPeer::kAccessKeyId, RgwPeer::kSecret);
  for (const std::string& line : attacked_f) {
    if (!text::StartsWith(line, "QX7BACKUP-00004") && !text::StartsWith(line, "QX7BACKUP-00005"))
      continue;
    std::string key = "FGHIJ/" + line.substr(0, line.find(' '));
    ASSERT_TRUE(office->Request(
        "DELETE", RgwPeer::kBucket, key, {{"versionId", line.substr(line.rfind(' ') + 1)}},
        {{"x-amz-bypass-governance-retention", "true"}}, "", nullptr, {204, 200}))
        << office->FailureText();
  }
  std::vector<std::string> clean = Versions("FGHIJ");
  EXPECT_EQ(Office({"prune", "FGHIJ", "--bypass-governance", "--dry-run"}).exit_status, 0) << said;
  EXPECT_TRUE(text::Contains(said, "FGHIJ: keeps QX7BACKUP-00003 (healthy and older than")) << said;
  EXPECT_TRUE(text::Contains(said, "FGHIJ: would remove QX7BACKUP-00001")) << said;
  EXPECT_EQ(Versions("FGHIJ"), clean) << "a dry run deletes nothing";
  EXPECT_EQ(Office({"prune", "FGHIJ", "--bypass-governance"}).exit_status, 0) << said;
  std::vector<std::string> pruned = Versions("FGHIJ");
  EXPECT_EQ(pruned.size(), clean.size() - 2) << "the part and the record of 00001";
  for (const std::string& line : pruned)
    EXPECT_FALSE(text::StartsWith(line, "QX7BACKUP-00001")) << line;
}

// The quiet ransomware: malware that never touches the bucket encrypts the
// shop's .bak files in place. In both packing modes the first run with such
// files delivers them but ends with 1 and says why, its record carries the
// flag, every run after says so again, the report marks the folder and the
// prune keeps the good backups before it; the office's word ends it.
TEST_F(RgwLockTest, AShopWhoseBackupFilesWereEncryptedIsNamedAndItsGoodBackupsKept) {
  ASSERT_EQ(
      Office({"protect", "--admin", kOffice, "--shops", kEveryShop, "--days", "1"}).exit_status, 0)
      << said;
  // A database's backup: its format's header, then records that compress.
  auto database = [](size_t size, int day) {
    std::string out = "TAPE";
    out.resize(16, '\0');
    for (int row = 0; out.size() < size; ++row) {
      out += "INSERT venta " + std::to_string(day * 100000 + row) + " cliente Ana 12.50 EUR;\n";
    }
    out.resize(size);
    return out;
  };
  for (bool seven_zip : {false, true}) {
    std::string folder = seven_zip ? "FGHIJ" : "ABCDE";
    SCOPED_TRACE(folder);
    fs::remove(inst.program_folder + "/archivos_subidos.log");
    fs::remove_all(inst.program_folder + "/kestrune-registros");
    for (auto& e : fs::directory_iterator(inst.backup_folder)) fs::remove_all(e.path());
    extra_settings = "Signature=4\r\nObjectLock=bucket\r\n";
    Settings(rgw->host(), seven_zip);
    for (int day = 1; day <= 3; ++day) {
      std::string name = "Morvessa_0" + std::to_string(day) + "122026_2300.BAK";
      originals[name] = day < 3 ? database(300000, day) : testing::PseudoRandomBytes(300000, 5);
      testing::WriteBackupFile(inst.backup_folder + "/" + name, originals[name]);
      HostConfig("0" + std::to_string(day) + "/12/2026 23:00", "");
      ProcessResult run = RunKestrune({folder});
      if (day < 3) {
        EXPECT_EQ(run.exit_status, 0) << output;
        continue;
      }
      EXPECT_EQ(run.exit_status, 1) << output;
      EXPECT_TRUE(text::Contains(
          output, "los ficheros .bak nuevos parecen cifrados: " + name + " no se comprime"))
          << output;
    }
    // Delivered, flagged in its record, and said again by the next run.
    MemoryStream record;
    ASSERT_TRUE(Client(RgwPeer::kAccessKeyId, RgwPeer::kSecret)
                    ->GetObject(RgwPeer::kBucket, folder + "/QX7BACKUP-00003.set", record));
    EXPECT_TRUE(text::Contains(record.data(), "\r\nflag ")) << record.data();
    HostConfig("03/12/2026 23:00", Today());
    EXPECT_EQ(RunKestrune({folder}).exit_status, 1) << output;
    EXPECT_TRUE(text::Contains(output, "parecen cifrados")) << output;

    EXPECT_EQ(Office({"report", "--deep"}).exit_status, 1);
    EXPECT_TRUE(text::Contains(said, folder + ": 00003 anomaly: ")) << said;
    std::vector<std::string> before = Versions(folder);
    clock_days = 40;
    OfficeSettings();
    EXPECT_EQ(Office({"prune", folder, "--bypass-governance"}).exit_status, 1) << said;
    EXPECT_TRUE(text::Contains(said, folder + ": NOT PRUNED: 00003 anomaly: ")) << said;
    EXPECT_EQ(Versions(folder), before) << "the healthy backups before it stay";

    // The office looks and says the files are genuine: the shop's runs end
    // with 0 again, and the folder prunes.
    EXPECT_EQ(Office({"accept", folder, "3"}).exit_status, 0) << said;
    clock_days = 0;
    OfficeSettings();
    EXPECT_EQ(RunKestrune({folder}).exit_status, 0) << output;
    EXPECT_EQ(Office({"report"}).exit_status, 0) << said;
  }
}

// A bucket that keeps versions without a lock: the runs write the folder's
// marker once, not a version of it a run.
TEST_F(RgwLockTest, AVersionedBucketGetsOneMarker) {
  auto office = Client(RgwPeer::kAccessKeyId, RgwPeer::kSecret);
  ASSERT_TRUE(office->Request("PUT", RgwPeer::kBucket, "", {}, {}, "", nullptr))
      << office->FailureText();
  ASSERT_TRUE(office->Request(
      "PUT", RgwPeer::kBucket, "", {{"versioning", ""}}, {},
      "<VersioningConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Status>Enabled"
      "</Status></VersioningConfiguration>",
      nullptr))
      << office->FailureText();
  access_key_id = RgwPeer::kAccessKeyId;
  secret = RgwPeer::kSecret;
  extra_settings = "Signature=4\r\n";
  Settings(rgw->host(), false);
  for (int day = 1; day <= 3; ++day) {
    Backup("0" + std::to_string(day) + "122026", 20000);
    HostConfig("0" + std::to_string(day) + "/12/2026 23:00", "");
    ASSERT_EQ(RunKestrune({"ABCDE"}).exit_status, 0) << output;
  }
  std::vector<std::string> versions = Versions("ABCDE");
  // (The third run's pruning deleted the marker as the uploader always
  // did: a delete marker, and the next run writes it once again.)
  EXPECT_EQ(std::count_if(versions.begin(), versions.end(),
                          [](const std::string& l) {
                            return text::StartsWith(l, "(folder marker)") &&
                                   !text::Contains(l, "delete marker");
                          }),
            1)
      << said;
}

// Every request a stolen shop key might try, under the office's policy on
// the gateway, with what the gateway answered when this was written (the
// README's table). A 200 here is a known hole, named in the README.
TEST_F(RgwLockTest, WhatAShopKeyMayDoUnderTheOfficesPolicy) {
  ASSERT_EQ(
      Office({"protect", "--admin", kOffice, "--shops", kEveryShop, "--days", "1"}).exit_status, 0)
      << said;
  extra_settings = "Signature=4\r\nObjectLock=bucket\r\n";
  Settings(rgw->host(), false);
  HostConfig("09/12/2026 23:00", "");
  Backup("09122026", 20000);
  ASSERT_EQ(RunKestrune({"ABCDE"}).exit_status, 0) << output;
  std::vector<std::string> versions = Versions("ABCDE");
  std::string version;
  for (const std::string& line : versions) {
    if (text::StartsWith(line, "QX7BACKUP-00001_001.LZX"))
      version = line.substr(line.rfind(' ') + 1);
  }
  ASSERT_FALSE(version.empty()) << said;
  const std::string piece = "ABCDE/QX7BACKUP-00001_001.LZX";
  const std::string ns = " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";
  std::unique_ptr<TS3Storage> shop = Client(kShopKey, kShopSecret);
  struct Try {
    const char* what;
    std::string verb, key;
    TS3Storage::Query query;
    TS3Storage::Headers headers;
    std::string body;
    int status;  // what the gateway answered
  };
  const TS3Storage::Headers owner = {{"x-amz-acl", "bucket-owner-full-control"}};
  const Try tries[] = {
      {"delete a piece (a delete marker)", "DELETE", piece, {}, {}, "", 403},
      {"delete a version", "DELETE", piece, {{"versionId", version}}, {}, "", 403},
      {"delete a version, bypassing governance",
       "DELETE",
       piece,
       {{"versionId", version}},
       {{"x-amz-bypass-governance-retention", "true"}},
       "",
       403},
      {"read a piece", "GET", piece, {}, {}, "", 403},
      {"read a set record", "GET", "ABCDE/QX7BACKUP-00001.set", {}, {}, "", 200},
      {"set a legal hold",
       "PUT",
       piece,
       {{"legal-hold", ""}, {"versionId", version}},
       {},
       "<LegalHold" + ns + "><Status>ON</Status></LegalHold>",
       403},
      {"shorten or extend a retention",
       "PUT",
       piece,
       {{"retention", ""}, {"versionId", version}},
       {},
       "<Retention" + ns +
           "><Mode>GOVERNANCE</Mode><RetainUntilDate>2026-12-01T00:00:00Z"
           "</RetainUntilDate></Retention>",
       403},
      {"set an object ACL", "PUT", piece, {{"acl", ""}}, {{"x-amz-acl", "public-read"}}, "", 403},
      {"tag an object",
       "PUT",
       piece,
       {{"tagging", ""}},
       {},
       "<Tagging" + ns + "><TagSet><Tag><Key>k</Key><Value>v</Value></Tag></TagSet></Tagging>",
       403},
      {"put without the owner's ACL", "PUT", "ABCDE/junk", {}, {}, "junk", 403},
      {"put with a legal hold header",
       "PUT",
       "ABCDE/junk-held",
       {},
       {{"x-amz-acl", "bucket-owner-full-control"}, {"x-amz-object-lock-legal-hold", "ON"}},
       "junk",
       200},
      {"put with a COMPLIANCE lock header",
       "PUT",
       "ABCDE/junk-locked",
       {},
       {{"x-amz-acl", "bucket-owner-full-control"},
        {"x-amz-object-lock-mode", "COMPLIANCE"},
        {"x-amz-object-lock-retain-until-date", "2027-01-01T00:00:00Z"}},
       "junk",
       200},
      {"put a verification note", "PUT", "ABCDE/QX7BACKUP-00001.verified", {}, owner, "ok", 403},
      {"put into another shop's folder",
       "PUT",
       "FGHIJ/QX7BACKUP-00009_001.LZX",
       {},
       owner,
       "junk",
       200},
      {"write the bucket policy", "PUT", "", {{"policy", ""}}, {}, "{}", 403},
      {"delete the bucket policy", "DELETE", "", {{"policy", ""}}, {}, "", 403},
      {"suspend versioning",
       "PUT",
       "",
       {{"versioning", ""}},
       {},
       "<VersioningConfiguration" + ns + "><Status>Suspended</Status></VersioningConfiguration>",
       403},
      {"change the lock",
       "PUT",
       "",
       {{"object-lock", ""}},
       {},
       "<ObjectLockConfiguration" + ns +
           "><ObjectLockEnabled>Enabled</ObjectLockEnabled>"
           "</ObjectLockConfiguration>",
       403},
      {"add a lifecycle rule",
       "PUT",
       "",
       {{"lifecycle", ""}},
       {},
       "<LifecycleConfiguration" + ns +
           "><Rule><ID>x</ID><Filter><Prefix></Prefix></Filter>"
           "<Status>Enabled</Status><Expiration><Days>1</Days>"
           "</Expiration></Rule></LifecycleConfiguration>",
       403},
      {"set the bucket ACL", "PUT", "", {{"acl", ""}}, {{"x-amz-acl", "public-read"}}, "", 403},
      {"set CORS",
       "PUT",
       "",
       {{"cors", ""}},
       {},
       "<CORSConfiguration" + ns +
           "><CORSRule><AllowedMethod>GET</AllowedMethod><AllowedOrigin>*"
           "</AllowedOrigin></CORSRule></CORSConfiguration>",
       403},
      {"set a website",
       "PUT",
       "",
       {{"website", ""}},
       {},
       "<WebsiteConfiguration" + ns +
           "><IndexDocument><Suffix>i.html</Suffix></IndexDocument>"
           "</WebsiteConfiguration>",
       405},
      {"tag the bucket",
       "PUT",
       "",
       {{"tagging", ""}},
       {},
       "<Tagging" + ns + "><TagSet><Tag><Key>k</Key><Value>v</Value></Tag></TagSet></Tagging>",
       403},
      {"block public access",
       "PUT",
       "",
       {{"publicAccessBlock", ""}},
       {},
       "<PublicAccessBlockConfiguration" + ns +
           "><BlockPublicAcls>false</BlockPublicAcls></PublicAccessBlockConfiguration>",
       403},
      {"set bucket encryption",
       "PUT",
       "",
       {{"encryption", ""}},
       {},
       "<ServerSideEncryptionConfiguration" + ns +
           "><Rule><ApplyServerSideEncryptionByDefault><SSEAlgorithm>AES256</SSEAlgorithm>"
           "</ApplyServerSideEncryptionByDefault></Rule></ServerSideEncryptionConfiguration>",
       400},
      {"set notifications",
       "PUT",
       "",
       {{"notification", ""}},
       {},
       "<NotificationConfiguration" + ns + "></NotificationConfiguration>",
       403},
      {"set replication",
       "PUT",
       "",
       {{"replication", ""}},
       {},
       "<ReplicationConfiguration" + ns + "><Role>r</Role></ReplicationConfiguration>",
       405},
      {"delete the bucket", "DELETE", "", {}, {}, "", 403},
  };
  std::string table;
  for (const Try& t : tries) {
    shop->Request(t.verb, RgwPeer::kBucket, t.key, t.query, t.headers, t.body, nullptr, {200, 204});
    int got = shop->LastStatusCode();
    table += std::string("| ") + t.what + " | " + std::to_string(got) + " |\n";
    EXPECT_EQ(got, t.status) << t.what << ": " << shop->FailureText();
  }
  std::cout << table;
  // Nothing the office keeps changed: its versions are all still there.
  std::vector<std::string> after = Versions("ABCDE");
  for (const std::string& line : versions) {
    EXPECT_NE(std::find(after.begin(), after.end(), line), after.end()) << line;
  }
}

// Pieces in chunks under the office's policy and a per-object lock: the
// shop's key may start, send, list and complete uploads, and the object
// made of the chunks carries the lock asked for when the upload began.
TEST_F(RgwLockTest, ChunksGoUnderThePolicyAndTheLock) {
  ASSERT_EQ(
      Office({"protect", "--admin", kOffice, "--shops", kEveryShop, "--days", "1", "--chunks"})
          .exit_status,
      0)
      << said;
  extra_settings = "Signature=4\r\nObjectLock=GOVERNANCE\r\nObjectLockDays=2\r\nChunkMiB=5\r\n";
  Settings(rgw->host(), false);
  HostConfig("09/12/2026 23:00", "");
  std::string a = Backup("09122026", 12 << 20);
  ASSERT_EQ(RunKestrune({"ABCDE"}).exit_status, 0) << output;
  EXPECT_FALSE(text::Contains(ReadFile(inst.program_folder + "/logcustovel.log"), "trozos"))
      << "no clean-up refused or needed";
  ASSERT_EQ(Office({"report", "--deep"}).exit_status, 0) << said;
  EXPECT_TRUE(text::Contains(said, "GOVERNANCE until ")) << said;
  ASSERT_EQ(Office({"restore", "ABCDE", "--to", inst.root / "restored"}).exit_status, 0) << said;
  EXPECT_EQ(ReadFile(inst.root / ("restored/" + a)), originals[a]);
  // A put that names another ACL is still refused.
  MemoryStream junk("junk");
  EXPECT_FALSE(
      Client(kShopKey, kShopSecret)
          ->PutObject(RgwPeer::kBucket, "ABCDE/junk", junk, true, {{"x-amz-acl", "private"}}));
}

}  // namespace
}  // namespace kestrune
