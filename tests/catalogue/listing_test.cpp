/*
 * Tests how the catalogue reads bucket listings and backup key names. ParseListing turns a
 * ListBucketResult page into ListedObject entries, paging state and a raw tree. SummarizeBackups
 * and LooksComplete group those entries into numbered backups and judge whether the parts or
 * volumes form a whole set. PreviousBackupNumber and KeysToPrune work on key strings to find the
 * highest number and what may be deleted around it.
 */
#include "catalogue/listing.h"

#include <gtest/gtest.h>

#include "catalogue/listing_documents.h"
#include "platform/error.h"
#include "platform/text.h"

namespace kestrune {
namespace {

// A part of exactly this size is full; a shorter one ends its set.
constexpr uint64_t kZipPart = 52428800;

TEST(Listing, KeysAndDatesInEitherNamespace) {
  // Both namespaces must give the same objects. The tree keeps each element's label, with its text
  // as a child.
  for (const std::string& ns : {kRealNs, kS3rverNs}) {
    ListingPage page = ParseListing(Listing(ns, {"ABCDE/", "ABCDE/QX7BACKUP-00041.exe"}));
    ASSERT_EQ(page.objects.size(), 2u);
    EXPECT_EQ(page.objects[0].key, "ABCDE/");
    EXPECT_EQ(page.objects[1].key, "ABCDE/QX7BACKUP-00041.exe");
    EXPECT_EQ(page.objects[1].last_modified, "2026-12-02T02:30:00.000Z");
    EXPECT_EQ(page.objects[1].size, 1u);
    EXPECT_FALSE(page.truncated);
    EXPECT_EQ(page.tree.label, "ListBucketResult");
    EXPECT_EQ(page.tree.children[0].label, "Name");
    EXPECT_EQ(page.tree.children[0].children[0].label, "custovel-varomel");
  }
  // A truncated page without NextMarker continues after its last key; an explicit NextMarker wins.
  EXPECT_TRUE(
      ParseListing(Listing(kRealNs, {"a", "b"}, "<IsTruncated>true</IsTruncated>")).truncated);
  EXPECT_EQ(
      ParseListing(Listing(kRealNs, {"a", "b"}, "<IsTruncated>true</IsTruncated>")).next_marker,
      "b");
  EXPECT_EQ(ParseListing(Listing(kRealNs, {"a"},
                                 "<IsTruncated>true</IsTruncated><NextMarker>z</NextMarker>"))
                .next_marker,
            "z");
  EXPECT_THROW(ParseListing("<Error><Code>AccessDenied</Code>"), Error);
  EXPECT_THROW(ParseListing(""), Error);
}

// Any key a service holds reads back: URL-encoded where the service honours
// encoding-type=url, and otherwise with the characters XML forbids replaced
// (raw or as references), the key then marked as not its object's name.
TEST(Listing, KeysThatXmlCannotCarry) {
  // A raw control byte stays but marks the key inexact. A numeric reference to the same byte
  // decodes to it and is also inexact, while &amp; decodes and stays exact.
  ListingPage raw =
      ParseListing(Listing(kRealNs, {"ABCDE/bell\x07", "ABCDE/ref&#7;x", "ABCDE/fine&amp;good"}));
  ASSERT_EQ(raw.objects.size(), 3u);
  EXPECT_EQ(raw.objects[0].key, "ABCDE/bell\x07");
  EXPECT_FALSE(raw.objects[0].exact);
  EXPECT_EQ(raw.objects[1].key, "ABCDE/ref\x07x");
  EXPECT_FALSE(raw.objects[1].exact);
  EXPECT_EQ(raw.objects[2].key, "ABCDE/fine&good");
  EXPECT_TRUE(raw.objects[2].exact);

  // With url encoding, keys and NextMarker are percent-decoded. '+' reads as a space and %2B as a
  // plus.
  ListingPage url =
      ParseListing(Listing(kRealNs, {"ABCDE/bell%07", "ABCDE/a+b%2Bc", "ABCDE/%C3%B1"},
                           "<EncodingType>url</EncodingType><IsTruncated>true</IsTruncated>"
                           "<NextMarker>ABCDE/%C3%B1</NextMarker>"));
  EXPECT_EQ(url.objects[0].key, "ABCDE/bell\x07");
  EXPECT_TRUE(url.objects[0].exact);
  EXPECT_EQ(url.objects[1].key, "ABCDE/a b+c");
  EXPECT_EQ(url.next_marker, "ABCDE/\xC3\xB1");
  // Without the encoding, paging goes on after a control character as the
  // service wrote it, but not after a character that cannot be put back.
  EXPECT_EQ(
      ParseListing(Listing(kRealNs, {"ABCDE/a", "ABCDE/b\x01"}, "<IsTruncated>true</IsTruncated>"))
          .next_marker,
      "ABCDE/b\x01");
  // &#xFFFE; cannot be written back, so a truncated page ending on it throws instead of paging.
  EXPECT_THROW(ParseListing(Listing(kRealNs, {"ABCDE/a", "ABCDE/b&#xFFFE;"},
                                    "<IsTruncated>true</IsTruncated>")),
               Error);
  // A lone surrogate reference becomes U+FFFD, encoded in UTF-8.
  EXPECT_EQ(ParseListing(Listing(kRealNs, {"ABCDE/half&#xD800;"})).objects[0].key,
            "ABCDE/half\xEF\xBF\xBD");
  EXPECT_EQ(ListedTimeText("2026-12-13T13:59:44.137Z"), "2026-12-13 13:59:44");
  EXPECT_EQ(ListedTimeText("2026-12-13T13:59:44Z"), "2026-12-13 13:59:44");
}

TEST(Listing, LastCopyCaption) {
  std::string date = LastCopyDateText("2026-12-07T02:30:00.000Z");
  EXPECT_EQ(date, "2026-12-07 02:30:00");
  // For these times the caption shows the UTC text three hours earlier, day first, here landing on
  // the previous day.
  EXPECT_EQ(LastCopyCaptionSuffix(date), " - Última copia: 06/12/2026 23:30:00");
  // A shifted time of exactly midnight shows the date alone.
  EXPECT_EQ(LastCopyCaptionSuffix("2026-12-07 03:00:00"), " - Última copia: 07/12/2026");
  for (const char* bad :
       {"2026-12-07", "2026-13-07 01:00:00", "2026-12-07 25:00:00", "yesterday"}) {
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
  // Stub, part and volume names are read, and the numbers compared as integers, so 100000 beats
  // 99999. No match gives 0 and no backup.
  for (const Case& c : cases) {
    EXPECT_EQ(PreviousBackupNumber(c.keys), c.number) << (c.keys.empty() ? "" : c.keys.back());
    EXPECT_EQ(HasBackupKey(c.keys), c.has_backup);
  }
  try {
    // A backup-shaped key with a non-digit number throws, and the message names the text.
    PreviousBackupNumber({"ABCDE/QX7BACKUP-abcde.exe"});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "'abcde' no es un valor entero válido");
  }
}

TEST(Listing, PruningKeepsThePreviousBackup) {
  auto prune = [](const std::vector<std::string>& keys, int64_t previous) {
    return KeysToPrune(keys, previous, {}, "", kZipPart);
  };
  std::vector<std::string> three = {"ABCDE/", "ABCDE/QX7BACKUP-00041.exe",
                                    "ABCDE/QX7BACKUP-00042.exe"};
  // Backup 42, the previous one, stays.
  EXPECT_EQ(prune(three, 42), (std::vector<std::string>{"ABCDE/", "ABCDE/QX7BACKUP-00041.exe"}));
  EXPECT_TRUE(prune({"ABCDE/", "ABCDE/QX7BACKUP-00041.exe"}, 41).empty()) << "two keys: none";
  // The key holding 00000 stays: the padded digits protect a key wherever they appear in it.
  EXPECT_EQ(prune({"A/", "A/notes.txt", "A/x00000"}, 0),
            (std::vector<std::string>{"A/", "A/notes.txt"}));
  EXPECT_TRUE(prune({"00042/", "00042/a", "00042/b"}, 42).empty())
      << "a folder code with the digits protects every key";
  EXPECT_EQ(prune({"A/", "A/QX7BACKUP-100000_001.LZX", "A/QX7BACKUP-99999_001.LZX"}, 100000),
            (std::vector<std::string>{"A/", "A/QX7BACKUP-99999_001.LZX"}));
}

ListedObject Obj(const std::string& key, uint64_t size) {
  return {key, "2026-12-01T02:30:00.000Z", size, "", true, ""};
}

TEST(Listing, WhichBackupsLookComplete) {
  constexpr uint64_t P = kZipPart;
  // An .exe stub needs volumes from .001 on, named .exe.NNN or .7z.NNN. All volumes must share one
  // size except a shorter last.
  struct Case {
    const char* what;
    std::vector<ListedObject> pieces;
    bool complete;
  } cases[] = {
      {"one short part", {Obj("A/QX7BACKUP-00001_001.LZX", 10)}, true},
      {"full parts and an empty last",
       {Obj("A/QX7BACKUP-00001_001.LZX", P), Obj("A/QX7BACKUP-00001_002.LZX", P),
        Obj("A/QX7BACKUP-00001_003.LZX", 0)},
       true},
      {"a gap", {Obj("A/QX7BACKUP-00001_001.LZX", P), Obj("A/QX7BACKUP-00001_003.LZX", 5)}, false},
      {"no first part", {Obj("A/QX7BACKUP-00001_002.LZX", 5)}, false},
      {"a short part before the last",
       {Obj("A/QX7BACKUP-00001_001.LZX", P - 1), Obj("A/QX7BACKUP-00001_002.LZX", 5)},
       false},
      {"a last part too long", {Obj("A/QX7BACKUP-00001_001.LZX", P + 1)}, false},
      {"a full last part: more were cut off",
       {Obj("A/QX7BACKUP-00001_001.LZX", P), Obj("A/QX7BACKUP-00001_002.LZX", P)},
       false},
      {"part 1000 after 999",
       [] {
         std::vector<ListedObject> v;
         for (int i = 1; i <= 1000; ++i)
           v.push_back(Obj("A/QX7BACKUP-00001_" + text::ZeroPad(i, 3) + ".LZX", i < 1000 ? P : 7));
         return v;
       }(),
       true},
      {"stub and volumes",
       {Obj("A/QX7BACKUP-00002.exe", 498192), Obj("A/QX7BACKUP-00002.exe.001", 1048576),
        Obj("A/QX7BACKUP-00002.exe.002", 1048576), Obj("A/QX7BACKUP-00002.exe.003", 9)},
       true},
      {"Windows volume names",
       {Obj("A/QX7BACKUP-00002.exe", 498192), Obj("A/QX7BACKUP-00002.7z.001", 100)},
       true},
      {"no stub",
       {Obj("A/QX7BACKUP-00002.7z.001", 100), Obj("A/QX7BACKUP-00002.7z.002", 50)},
       false},
      {"a stub alone", {Obj("A/QX7BACKUP-00002.exe", 498192)}, false},
      {"volumes of two sizes",
       {Obj("A/QX7BACKUP-00002.exe", 1), Obj("A/QX7BACKUP-00002.exe.001", 100),
        Obj("A/QX7BACKUP-00002.exe.002", 90), Obj("A/QX7BACKUP-00002.exe.003", 9)},
       false},
      {"volumes without .001",
       {Obj("A/QX7BACKUP-00002.exe", 1), Obj("A/QX7BACKUP-00002.exe.002", 100)},
       false},
      {"parts and volumes mixed",
       {Obj("A/QX7BACKUP-00002.exe", 1), Obj("A/QX7BACKUP-00002_001.LZX", 100)},
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LooksComplete(c.pieces, P), c.complete) << c.what;
    std::vector<BackupSummary> b = SummarizeBackups(c.pieces, "A/", P);
    ASSERT_EQ(b.size(), 1u) << c.what;
    EXPECT_EQ(b[0].complete, c.complete) << c.what;
    EXPECT_EQ(b[0].pieces.size(), c.pieces.size()) << c.what;
  }
}

// Names that a stolen shop key can write and that a system would resolve
// elsewhere are no pieces or records, whatever they pretend: named as
// refused, in no backup, so no command ever makes a path of them.
TEST(Listing, KeysThatAreNoPlainFileNamesBelongToNoBackup) {
  // Backslash paths, a drive prefix and a device name are refused. The dotted and subfolder keys
  // are no piece names, so they are dropped without being refused, as are the folder key and the
  // note.
  std::vector<ListedObject> listed = {
      Obj("A/QX7BACKUP-00001_001.LZX", 10),
      Obj("A/QX7BACKUP-00001.set", 100),
      Obj("A/..\\..\\StartUp\\QX7BACKUP-00013.exe", 500),
      Obj("A/..\\..\\StartUp\\QX7BACKUP-00013.exe.001", 5),
      Obj("A/C:QX7BACKUP-00014_001.LZX", 10),
      Obj("A/QX7BACKUP-00015_001.LZX.", 10),  // no piece's name even before the check
      Obj("A/CON.QX7BACKUP-00016.set", 10),
      Obj("A/sub/QX7BACKUP-00017_001.LZX", 10),  // another program's subfolder: silent
      Obj("A/", 1),
      Obj("A/notes.txt", 3),
  };
  std::vector<std::string> refused;
  std::vector<BackupSummary> b = SummarizeBackups(listed, "A/", kZipPart, &refused);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].number, 1);
  EXPECT_TRUE(b[0].has_record());
  EXPECT_EQ(refused,
            (std::vector<std::string>{"A/..\\..\\StartUp\\QX7BACKUP-00013.exe",
                                      "A/..\\..\\StartUp\\QX7BACKUP-00013.exe.001",
                                      "A/C:QX7BACKUP-00014_001.LZX", "A/CON.QX7BACKUP-00016.set"}));
  // LocalName strips the folder, and for a refused key it throws rather than yield a path.
  EXPECT_EQ(LocalName(b[0].pieces[0]), "QX7BACKUP-00001_001.LZX");
  EXPECT_THROW(LocalName(listed[2]), Error);
}

TEST(Listing, PruningNeverTakesTheNewestCompleteBackup) {
  // Number 2 was left incomplete by an earlier run; number 1 is the newest
  // whole one, so it stays although the previous number is 2.
  std::vector<std::string> listed = {"A/", "A/QX7BACKUP-00001_001.LZX",
                                     "A/QX7BACKUP-00002_002.LZX"};
  std::vector<ListedObject> after = {Obj("A/", 1), Obj("A/QX7BACKUP-00001_001.LZX", 10),
                                     Obj("A/QX7BACKUP-00002_002.LZX", 10)};
  EXPECT_EQ(KeysToPrune(listed, 2, after, "A/", kZipPart), std::vector<std::string>{"A/"});
  // Once number 3 is seen whole, number 1 may go.
  after.push_back(Obj("A/QX7BACKUP-00003_001.LZX", 10));
  // Backup 3, whole in the later listing, lifts backup 1's protection.
  EXPECT_EQ(KeysToPrune(listed, 2, after, "A/", kZipPart),
            (std::vector<std::string>{"A/", "A/QX7BACKUP-00001_001.LZX"}));
}

TEST(Listing, OnlyKeysInsideTheFolderAreItsOwn) {
  // A key is the folder's only when it starts with the folder and has no . or .. segment; dots
  // inside a name are fine.
  EXPECT_TRUE(IsKeyOfFolder("ABCDE/", "ABCDE/"));
  EXPECT_TRUE(IsKeyOfFolder("ABCDE/QX7BACKUP-00001_001.LZX", "ABCDE/"));
  EXPECT_TRUE(IsKeyOfFolder("ABCDE/a...b", "ABCDE/"));
  for (const char* foreign : {"ZZZZZ/ABCDE-QX7BACKUP-00050_001.LZX", "ABCDEF/x", "ABCD/x",
                              "ABCDE/../ZZZZZ/x", "ABCDE/./x", "ABCDE/x/..", ""}) {
    EXPECT_FALSE(IsKeyOfFolder(foreign, "ABCDE/")) << foreign;
  }
}

TEST(Listing, MissingObjectsCompareSizes) {
  // Returns keys of the second list that are absent from the first or listed there with another
  // size, in the second list's order.
  std::vector<ListedObject> listing = {Obj("A/x", 10), Obj("A/y", 0)};
  EXPECT_TRUE(MissingObjects(listing, {Obj("A/x", 10), Obj("A/y", 0)}).empty());
  EXPECT_EQ(MissingObjects(listing, {Obj("A/x", 11), Obj("A/z", 0)}),
            (std::vector<std::string>{"A/x", "A/z"}));
}

}  // namespace
}  // namespace kestrune
