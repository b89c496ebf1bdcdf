#include "catalogue/listing.h"

#include <gtest/gtest.h>

#include "catalogue/remote_folder.h"
#include "platform/error.h"
#include "support/scripted_server.h"

namespace kestrune {
namespace {

using testing::ReadRequest;
using testing::ScriptedServer;
using testing::Send;

const std::string kRealNs = "http://s3.amazonaws.com/doc/2006-03-01/";
const std::string kS3rverNs = "http://doc.s3.amazonaws.com/2006-03-01/";

std::string Listing(const std::string& ns, const std::vector<std::string>& keys,
                    const std::string& extra = "") {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"" + ns +
                    "\"><Name>custovel-varomel</Name>" + extra;
  for (size_t i = 0; i < keys.size(); ++i) {
    xml += "<Contents><Key>" + keys[i] + "</Key><LastModified>2026-12-0" + std::to_string(i + 1) +
           "T02:30:00.000Z</LastModified><Size>1</Size></Contents>";
  }
  return xml + "</ListBucketResult>";
}

TEST(Listing, KeysAndDatesInEitherNamespace) {
  for (const std::string& ns : {kRealNs, kS3rverNs}) {
    ListingPage page = ParseListing(Listing(ns, {"ABCDE/", "ABCDE/QX7BACKUP-00041.exe"}));
    EXPECT_EQ(page.keys, (std::vector<std::string>{"ABCDE/", "ABCDE/QX7BACKUP-00041.exe"}));
    EXPECT_EQ(page.last_modified[1], "2026-12-02T02:30:00.000Z");
    EXPECT_FALSE(page.truncated);
    EXPECT_EQ(page.tree.label, "ListBucketResult");
    EXPECT_EQ(page.tree.children[0].label, "Name");
    EXPECT_EQ(page.tree.children[0].children[0].label, "custovel-varomel");
  }
  EXPECT_TRUE(ParseListing(Listing(kRealNs, {"a", "b"}, "<IsTruncated>true</IsTruncated>")).truncated);
  EXPECT_EQ(ParseListing(Listing(kRealNs, {"a", "b"}, "<IsTruncated>true</IsTruncated>")).next_marker, "b");
  EXPECT_EQ(ParseListing(Listing(kRealNs, {"a"}, "<IsTruncated>true</IsTruncated><NextMarker>z</NextMarker>"))
                .next_marker,
            "z");
  EXPECT_THROW(ParseListing("<Error><Code>AccessDenied</Code>"), Error);
  EXPECT_THROW(ParseListing(""), Error);
}

TEST(Listing, LastCopyCaption) {
  std::string date = LastCopyDateText("2026-12-07T02:30:00.000Z");
  EXPECT_EQ(date, "2026-12-07 02:30:00");
  EXPECT_EQ(LastCopyCaptionSuffix(date), " - Última copia: 06/12/2026 23:30:00");
  EXPECT_EQ(LastCopyCaptionSuffix("2026-12-07 03:00:00"), " - Última copia: 07/12/2026");
  for (const char* bad : {"2026-12-07", "2026-13-07 01:00:00", "2026-12-07 25:00:00", "yesterday"}) {
    EXPECT_THROW(LastCopyCaptionSuffix(bad), Error) << bad;
  }
}

TEST(Listing, PreviousNumberIsTheHighestBackupNumber) {
  struct Case {
    std::vector<std::string> keys;
    int64_t number;
    bool has_backup;
  } cases[] = {
      {{}, 0, false},
      {{"ABCDE/"}, 0, false},
      {{"ABCDE/", "ABCDE/QX7BACKUP-00041.exe", "ABCDE/QX7BACKUP-00042.exe"}, 42, true},
      {{"ABCDE/QX7BACKUP-00042_001.LZX", "ABCDE/QX7BACKUP-00041_001.LZX"}, 42, true},
      {{"ABCDE/QX7BACKUP-00042.7z.001", "ABCDE/notes.txt"}, 42, true},
      {{"ABCDE/QX7BACKUP-100000_001.LZX", "ABCDE/QX7BACKUP-99999_001.LZX"}, 100000, true},
      {{"ABCDE/QX7BACKUP-00042_001.lzx"}, 0, false},  // ".LZX" only in upper case
      {{"ABCDE/notes.exe"}, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PreviousBackupNumber(c.keys), c.number) << (c.keys.empty() ? "" : c.keys.back());
    EXPECT_EQ(HasBackupKey(c.keys), c.has_backup);
  }
  try {
    PreviousBackupNumber({"ABCDE/QX7BACKUP-abcde.exe"});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "'abcde' no es un valor entero válido");
  }
}

TEST(Listing, PruningKeepsThePreviousBackup) {
  std::vector<std::string> three = {"ABCDE/", "ABCDE/QX7BACKUP-00041.exe", "ABCDE/QX7BACKUP-00042.exe"};
  EXPECT_EQ(KeysToPrune(three, 42), (std::vector<std::string>{"ABCDE/", "ABCDE/QX7BACKUP-00041.exe"}));
  EXPECT_TRUE(KeysToPrune({"ABCDE/", "ABCDE/QX7BACKUP-00041.exe"}, 41).empty()) << "two keys: none";
  EXPECT_EQ(KeysToPrune({"A/", "A/notes.txt", "A/x00000"}, 0), (std::vector<std::string>{"A/", "A/notes.txt"}));
  EXPECT_TRUE(KeysToPrune({"00042/", "00042/a", "00042/b"}, 42).empty())
      << "a folder code with the digits protects every key";
  EXPECT_EQ(KeysToPrune({"A/", "A/QX7BACKUP-100000_001.LZX", "A/QX7BACKUP-99999_001.LZX"}, 100000),
            (std::vector<std::string>{"A/", "A/QX7BACKUP-99999_001.LZX"}));
}

std::string Reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(RemoteFolder, ATruncatedListingIsFollowedToItsEnd) {
  ScriptedServer server(std::vector<std::vector<testing::Step>>{
      {ReadRequest(), Send(Reply(Listing(kRealNs, {"ABCDE/", "ABCDE/a"}, "<IsTruncated>true</IsTruncated>")))},
      {ReadRequest(), Send(Reply(Listing(kRealNs, {"ABCDE/b"}, "<IsTruncated>true</IsTruncated><NextMarker>ABCDE/b c</NextMarker>")))},
      {ReadRequest(), Send(Reply(Listing(kRealNs, {"ABCDE/d"}, "<IsTruncated>false</IsTruncated>")))}});
  TS3Storage s3("id", "secret", "127.0.0.1:" + std::to_string(server.port()), [] { return LocalTime{}; });
  FolderListing listing = ListFolder(s3, "custovel-varomel", "ABCDE/");
  EXPECT_EQ(listing.keys, (std::vector<std::string>{"ABCDE/", "ABCDE/a", "ABCDE/b", "ABCDE/d"}));
  std::string requests = server.Received();
  EXPECT_NE(requests.find("GET /custovel-varomel?prefix=ABCDE%2F HTTP/1.0"), std::string::npos);
  EXPECT_NE(requests.find("GET /custovel-varomel?prefix=ABCDE%2F&marker=ABCDE%2Fa HTTP/1.0"), std::string::npos);
  EXPECT_NE(requests.find("GET /custovel-varomel?prefix=ABCDE%2F&marker=ABCDE%2Fb%20c HTTP/1.0"), std::string::npos);
}

TEST(RemoteFolder, FailedOrEndlessListingsAreErrors) {
  std::string denied = "<Error><Code>AccessDenied</Code></Error>";
  ScriptedServer refused({ReadRequest(), Send("HTTP/1.1 403 Forbidden\r\nContent-Length: " +
                                              std::to_string(denied.size()) + "\r\n\r\n" + denied)});
  TS3Storage s3("id", "secret", "127.0.0.1:" + std::to_string(refused.port()), [] { return LocalTime{}; });
  try {
    ListFolder(s3, "custovel-varomel", "ABCDE/");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("Forbidden"), std::string::npos) << e.what();
  }
  // Truncated, yet with nothing to go on from.
  ScriptedServer stuck({ReadRequest(), Send(Reply(Listing(kRealNs, {}, "<IsTruncated>true</IsTruncated>")))});
  TS3Storage s3b("id", "secret", "127.0.0.1:" + std::to_string(stuck.port()), [] { return LocalTime{}; });
  EXPECT_THROW(ListFolder(s3b, "custovel-varomel", "ABCDE/"), Error);
}

}  // namespace
}  // namespace kestrune
