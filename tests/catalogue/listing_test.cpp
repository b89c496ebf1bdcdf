#include "catalogue/listing.h"

#include <gtest/gtest.h>

#include "catalogue/listing_documents.h"
#include "platform/error.h"

namespace kestrune {
namespace {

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

}  // namespace
}  // namespace kestrune
