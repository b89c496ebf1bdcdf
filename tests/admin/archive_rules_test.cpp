// The pure parts of the office's commands: a zip checked as it streams
// past, the bucket policy protect writes, and the times restore --at takes.
#include <gtest/gtest.h>

#include "admin/backups.h"
#include "admin/policy.h"
#include "admin/policy_json.h"
#include "admin/zip_check.h"
#include "admin/zip_directory.h"
#include "support/test_support.h"

namespace kestrune::admin {
namespace {

using testing::ProcessResult;
using testing::ReadFile;
using testing::RunProcess;
using testing::TempDir;

// A zip with a stored entry, a deflated one and an empty one, written by
// Python's zipfile (another writer than ours).
std::string PythonZip(const TempDir& dir) {
  ProcessResult r = RunProcess(
      "python3",
      {"-c",
       "import zipfile,sys\n"
       "z=zipfile.ZipFile(sys.argv[1],'w')\n"
       "z.writestr(zipfile.ZipInfo('stored.bak'), bytes(range(256))*300, zipfile.ZIP_STORED)\n"
       "z.writestr('deflated.bak', b'kestrune '*50000, zipfile.ZIP_DEFLATED)\n"
       "z.writestr('empty.bak', b'')\n"
       "z.close()\n",
       dir / "a.zip"},
      dir.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return ReadFile(dir / "a.zip");
}

std::vector<ZipEntryCheck> Check(const std::string& archive, size_t chunk,
                                 const std::string& password = "") {
  auto place = FindZipDirectory(
      archive.substr(archive.size() - std::min<size_t>(archive.size(), 65634)), archive.size());
  EXPECT_TRUE(place);
  auto entries = ParseZipDirectory(std::string_view(archive).substr(place->offset, place->size));
  EXPECT_TRUE(entries);
  ZipStreamCheck check(*entries, password);
  for (size_t at = 0; at < archive.size(); at += chunk)
    check.Feed(std::string_view(archive).substr(at, chunk));
  return check.Finish();
}

TEST(ZipStreamCheck, EveryEntryHeldInAnyChunking) {
  TempDir dir;
  std::string archive = PythonZip(dir);
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{65536}, archive.size()}) {
    std::vector<ZipEntryCheck> results = Check(archive, chunk);
    ASSERT_EQ(results.size(), 3u) << chunk;
    for (const ZipEntryCheck& r : results)
      EXPECT_EQ(r.problem, "") << r.name << " in chunks of " << chunk;
  }
}

TEST(ZipStreamCheck, ADamagedOrCutArchiveNamesItsEntries) {
  TempDir dir;
  std::string archive = PythonZip(dir);
  // A byte of the stored entry's data (after its 30-byte header and name).
  std::string flipped = archive;
  flipped[30 + 10 + 100] ^= 0x5A;
  std::vector<ZipEntryCheck> results = Check(flipped, 4096);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].name, "stored.bak");
  EXPECT_EQ(results[0].problem, "its CRC does not match");
  EXPECT_EQ(results[1].problem, "");

  // A byte of the deflated data: the stream breaks or its CRC fails.
  std::string inflated = archive;
  inflated[30 + 10 + 76800 + 30 + 12 + 20] ^= 0x01;
  results = Check(inflated, 4096);
  EXPECT_NE(results[1].problem, "") << "deflated.bak";

  // The stream ends early: what it did not reach is named.
  auto place = FindZipDirectory(archive, archive.size());
  auto entries = ParseZipDirectory(std::string_view(archive).substr(place->offset, place->size));
  ZipStreamCheck check(*entries);
  check.Feed(std::string_view(archive).substr(0, 1000));
  results = check.Finish();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].problem, "the archive ends before it does");
  EXPECT_EQ(results[2].problem, "the archive ends before it does");
}

// WinZip AES-256 entries as 7-Zip writes them (another writer than the
// uploader's zip engine): held with the password, named without it, and a
// flipped byte of the ciphertext fails its authentication code.
TEST(ZipStreamCheck, AesEntriesAreCheckedByTheirAuthenticationCode) {
  TempDir dir;
  testing::WriteFile(dir / "a.bak", std::string(100000, 'a'));
  testing::WriteFile(dir / "b.bak", "");
  ProcessResult r = RunProcess(
      "7z", {"a", "-tzip", "-mem=AES256", "-mx0", "-psecret", dir / "x.zip", "a.bak", "b.bak"},
      dir.path());
  ASSERT_EQ(r.exit_status, 0) << r.out;
  std::string archive = ReadFile(dir / "x.zip");
  for (size_t chunk : {size_t{1}, size_t{5000}, archive.size()}) {
    std::vector<ZipEntryCheck> results = Check(archive, chunk, "secret");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].problem, "") << chunk;
    EXPECT_EQ(results[1].problem, "") << chunk;
  }
  EXPECT_EQ(Check(archive, 4096, "Secret")[0].problem, "the password does not open it");
  EXPECT_NE(Check(archive, 4096)[0].problem.find("encrypted"), std::string::npos);
  std::string flipped = archive;
  flipped[archive.find("a.bak") + 5 + 11 + 18 + 5000] ^= 0x01;  // name, extra field, salt
  EXPECT_EQ(Check(flipped, 4096, "secret")[0].problem,
            "its authentication code does not match (damaged, or altered)");
}

TEST(BucketPolicy, OneDocumentWhateverTheFleetThatPythonReadsAsJson) {
  PolicyRequest r;
  r.bucket = "custovel-varomel";
  r.admins = {"arn:aws:iam::123456789012:user/office", "arn:aws:iam::123456789012:root"};
  r.shops = {"arn:aws:iam::123456789012:root"};
  for (bool per_folder : {false, true}) {
    r.per_folder = per_folder;
    TempDir dir;
    testing::WriteFile(dir / "p.json", BucketPolicy(r));
    ProcessResult py = RunProcess(
        "python3",
        {"-c",
         "import json,sys\n"
         "p=json.load(open(sys.argv[1]))\n"
         "d={s['Sid']:s for s in p['Statement']}\n"
         "deny=d['OnlyTheOfficeDeletesOrChangesTheBucket']\n"
         "assert deny['Effect']=='Deny' and 's3:DeleteObjectVersion' in deny['Action'], deny\n"
         "assert 's3:BypassGovernanceRetention' in deny['Action']\n"
         "assert 's3:PutObjectRetention' in deny['Action']\n"
         "for a in ('s3:PutObjectLegalHold','s3:PutObjectAcl','s3:PutObjectTagging',\n"
         "          's3:PutBucketCORS','s3:PutEncryptionConfiguration'):\n"
         "  assert a in deny['Action'], a\n"
         "assert d['ShopsReadNoPieces']['NotResource']==['arn:aws:s3:::custovel-varomel/*.set']\n"
         "assert 's3:GetObject' not in d['ShopsPut']['Action']\n"
         "assert deny['NotPrincipal']['AWS']==sys.argv[2].split(',')\n"
         "acl=d['PutsGiveTheOwnerFullControl']['Condition']['StringNotEquals']['s3:x-amz-acl']\n"
         "assert acl=='bucket-owner-full-control'\n"
         "print(len(p['Statement']), d['ShopsPut']['Resource'][0])\n",
         dir / "p.json", r.admins[0] + "," + r.admins[1]},
        dir.path());
    ASSERT_EQ(py.exit_status, 0) << py.err;
    EXPECT_EQ(py.out, per_folder ? "10 arn:aws:s3:::custovel-varomel/${aws:username}/*\n"
                                 : "9 arn:aws:s3:::custovel-varomel/*\n");
  }
  // Shops that lock their own pieces may set retention; nobody else may.
  r.per_object_retention = true;
  std::string policy = BucketPolicy(r);
  size_t deny = policy.find("OnlyTheOfficeDeletesOrChangesTheBucket");
  EXPECT_EQ(policy.find("s3:PutObjectRetention", deny), std::string::npos);
  EXPECT_LT(policy.find("s3:PutObjectRetention"), deny);
}

// The policy read back is compared as JSON, as a service may rewrite it:
// members reordered, a one-element list as its element, blanks. Anything
// else that differs is named by statement.
TEST(BucketPolicy, ReadBackIsComparedAsJson) {
  PolicyRequest r;
  r.bucket = "b";
  r.admins = {"arn:aws:iam:::user/office"};
  r.shops = {"arn:aws:iam:::root"};
  std::optional<JsonValue> written = ParseJson(BucketPolicy(r));
  ASSERT_TRUE(written);
  std::optional<JsonValue> rewritten = ParseJson(
      R"({"Statement":[{"Effect":"Allow","Sid":"ShopsReadRecords","Resource":"arn:aws:s3:::b/*.set",)"
      R"("Action":"s3:GetObject","Principal":{"AWS":"arn:aws:iam:::root"}}],"Version":"2012-10-17"})");
  ASSERT_TRUE(rewritten);
  std::vector<std::string> d = PolicyDifferences(*written, *rewritten);
  EXPECT_EQ(std::count(d.begin(), d.end(), "ShopsReadRecords: differs"), 0);
  EXPECT_EQ(std::count(d.begin(), d.end(), "ShopsPut: missing"), 1);
  EXPECT_TRUE(PolicyDifferences(*written, *written).empty());

  std::string text = BucketPolicy(r);
  std::string widened = text;
  widened.replace(widened.find("\"s3:AbortMultipartUpload\""), 0, "\"s3:GetObject\", ");
  EXPECT_EQ(PolicyDifferences(*written, *ParseJson(widened)),
            std::vector<std::string>{"ShopsPut: differs"});
  std::string extra = text.substr(0, text.rfind(']')) +
                      R"(, {"Sid": "Theirs", "Effect": "Allow", "Principal": "*", )"
                      R"("Action": "s3:*", "Resource": "*"}]})";
  EXPECT_EQ(PolicyDifferences(*written, *ParseJson(extra)),
            std::vector<std::string>{"Theirs: not written here"});
  for (const char* bad : {"", "{", "{\"a\": 1,}", "[1] 2", "\"\\x\""})
    EXPECT_FALSE(ParseJson(bad)) << bad;
}

TEST(AtTime, TheLastInstantOfTheSecondGiven) {
  struct Case {
    const char* text;
    const char* at;  // "" when refused
  } cases[] = {
      {"2026-12-13 10:20", "2026-12-13T10:20:00.999Z"},
      {"2026-12-13 10:20:59", "2026-12-13T10:20:59.999Z"},
      {"2026-12-13T10:20", ""},
      {"2026-13-01 10:20", ""},
      {"2026-12-13 24:00", ""},
      {"2026-12-13 10:20:5", ""},
      {"13/12/2026 10:20", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AtTime(c.text).value_or(""), c.at) << c.text;
}

}  // namespace
}  // namespace kestrune::admin
