/*
 * Tests piece names and set records. ParsePieceName classifies a file name as a split zip part, a
 * self-extracting stub, a 7z volume or a key file, giving its backup number and index, or rejects
 * it. PieceOrderLess sorts by backup number, then the stub before its volumes, then by numeric
 * index, with names that do not parse at the end. SetRecordText and ParseSetRecord write and read
 * back a record of pieces, ledger lines, source files and recipients. A record is accepted only
 * when it is whole and every line fits its base.
 */
#include "localfiles/pieces.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kestrune {
namespace {

TEST(PieceName, EveryNamingThePiecesHave) {
  struct Case {
    const char* name;
    bool piece;
    int64_t number;
    PieceName::Kind kind;
    uint32_t index;
  } cases[] = {
      {"QX7BACKUP-00012_001.LZX", true, 12, PieceName::kPart, 1},
      {"QX7BACKUP-00012_999.lzx", true, 12, PieceName::kPart, 999},
      {"QX7BACKUP-00012_1000.LZX", true, 12, PieceName::kPart, 1000},
      {"QX7BACKUP-100000_002.LZX", true, 100000, PieceName::kPart, 2},
      {"QX7BACKUP-00012.exe", true, 12, PieceName::kStub, 0},
      {"QX7BACKUP-00012.EXE", true, 12, PieceName::kStub, 0},
      {"QX7BACKUP-00012.7z.001", true, 12, PieceName::kVolume, 1},
      {"QX7BACKUP-00012.exe.1000", true, 12, PieceName::kVolume, 1000},
      {"QX7BACKUP-00012.key", true, 12, PieceName::kKey, 0},
      {"QX7BACKUP-00012.LZX", false, 0, PieceName::kPart, 0},      // the unsplit archive
      {"QX7BACKUP-00012_01.LZX", false, 0, PieceName::kPart, 0},   // two digits
      {"QX7BACKUP-00012_000.LZX", false, 0, PieceName::kPart, 0},  // parts count from 1
      {"QX7BACKUP-00012.7z.001.tmp", false, 0, PieceName::kPart, 0},
      {"QX7BACKUP-00012.set", false, 0, PieceName::kPart, 0},
      {"QX7BACKUP-.exe", false, 0, PieceName::kPart, 0},
      {"Morvessa_07122026_2300.BAK", false, 0, PieceName::kPart, 0},
  };
  for (const Case& c : cases) {
    std::optional<PieceName> p = ParsePieceName(c.name);
    ASSERT_EQ(p.has_value(), c.piece) << c.name;
    // A rejected name has no fields to compare.
    if (!p) continue;
    EXPECT_EQ(p->number, c.number) << c.name;
    EXPECT_EQ(p->kind, c.kind) << c.name;
    EXPECT_EQ(p->index, c.index) << c.name;
  }
}

TEST(PieceName, OrderIsByNumberThenStubThenIndex) {
  std::vector<std::string> names = {"QX7BACKUP-00002_001.LZX", "QX7BACKUP-00001_1000.LZX",
                                    "QX7BACKUP-00001_999.LZX", "notes.txt",
                                    "QX7BACKUP-00003.exe.002", "QX7BACKUP-00003.exe",
                                    "QX7BACKUP-00003.exe.001", "QX7BACKUP-00001.key",
                                    "QX7BACKUP-00003.key"};
  // The order, traced: 999 before 1000 by numeric index; part before key within backup 1; stub
  // before its volumes; "notes.txt" last.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return PieceOrderLess(a, b); });
  EXPECT_EQ(names, (std::vector<std::string>{
                       "QX7BACKUP-00001_999.LZX", "QX7BACKUP-00001_1000.LZX", "QX7BACKUP-00001.key",
                       "QX7BACKUP-00002_001.LZX", "QX7BACKUP-00003.exe", "QX7BACKUP-00003.exe.001",
                       "QX7BACKUP-00003.exe.002", "QX7BACKUP-00003.key", "notes.txt"}));
}

TEST(SetRecord, ReadsBackOnlyWhole) {
  // Fields in order: base, pieces (name, size, MD5, SHA-256), ledger_block lines, files (name,
  // size, modified) and recipients. One piece is the key file.
  PieceSet set{"QX7BACKUP-00007",
               {{"QX7BACKUP-00007_001.LZX", 52428800, "0123456789abcdef0123456789abcdef",
                 std::string(64, 'a')},
                {"QX7BACKUP-00007_002.LZX", 0, "d41d8cd98f00b204e9800998ecf8427e", ""},
                {"QX7BACKUP-00007.key", 200, "d41d8cd98f00b204e9800998ecf8427e", ""}},
               {"Fecha: 13/12/2026 10:00:00", "/resp/Morvessa 13122026_2300.BAK"},
               {{"Morvessa 13122026_2300.BAK", 104857600, 1797198000}},
               {"age1aaa", "age1bbb"}};
  std::string text = SetRecordText(set);
  std::optional<PieceSet> back = ParseSetRecord(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->base, set.base);
  ASSERT_EQ(back->pieces.size(), 3u);
  EXPECT_EQ(back->recipients, set.recipients);
  // The key piece is found by the name KeyFileName gives for the base.
  ASSERT_NE(KeyFileOf(*back), nullptr);
  EXPECT_EQ(KeyFileOf(*back)->name, KeyFileName(set.base));
  EXPECT_EQ(ArchivePieces(*back).size(), 2u) << "the key file holds none of the archive";
  EXPECT_EQ(back->pieces[0].size, 52428800u);
  EXPECT_EQ(back->pieces[0].sha256, set.pieces[0].sha256);
  EXPECT_EQ(back->pieces[1].md5, set.pieces[1].md5);
  EXPECT_EQ(back->pieces[1].sha256, "") << "an unknown digest stays unknown";
  EXPECT_EQ(back->ledger_block, set.ledger_block) << "a path with a blank, line for line";
  ASSERT_EQ(back->files.size(), 1u);
  EXPECT_EQ(back->files[0].name, "Morvessa 13122026_2300.BAK");
  EXPECT_EQ(back->files[0].size, 104857600u);
  EXPECT_EQ(back->files[0].modified, 1797198000);
  // A record name is the base plus ".set". "notes" does not qualify as a base.
  EXPECT_EQ(ParseRecordName("QX7BACKUP-00007.set"), std::optional<std::string>("QX7BACKUP-00007"));
  EXPECT_FALSE(ParseRecordName("QX7BACKUP-00007_001.LZX"));
  EXPECT_FALSE(ParseRecordName("notes.set"));
  EXPECT_EQ(SetRecordName(set.base), "QX7BACKUP-00007.set");
  // Every record cut short before its end line is no record.
  for (size_t cut = 0; cut < text.size(); ++cut) {
    EXPECT_FALSE(ParseSetRecord(text.substr(0, cut))) << cut;
  }
  // Each change is made at the first place the text occurs: a piece from backup 00008 in a record
  // for 00007, a size with a letter, and an MD5 one hex digit short.
  for (auto [from, to] :
       {std::pair<std::string, std::string>{"00007_002", "00008_002"},  // another backup's piece
        {"52428800", "5242880x"},
        {"d41d8cd98f00b204e9800998ecf8427e", "d41d8cd98f00b204e9800998ecf8427"}}) {
    std::string bad = text;
    bad.replace(bad.find(from), from.size(), to);
    EXPECT_FALSE(ParseSetRecord(bad)) << to;
  }
}

// A record that an earlier version wrote (no SHA-256, no ledger block) is
// read as it stands.
TEST(SetRecord, TheFirstFormIsReadToo) {
  // Lines ending in CRLF, and piece lines with only name, size and MD5, are accepted. The SHA-256
  // stays empty.
  std::optional<PieceSet> set = ParseSetRecord(
      "kestrune piece set QX7BACKUP-00003\r\n"
      "QX7BACKUP-00003.exe 1000 0123456789abcdef0123456789abcdef\r\n"
      "QX7BACKUP-00003.7z.001 52428800 d41d8cd98f00b204e9800998ecf8427e\r\n"
      "end\r\n");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->base, "QX7BACKUP-00003");
  ASSERT_EQ(set->pieces.size(), 2u);
  EXPECT_EQ(set->pieces[1].md5, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(set->pieces[1].sha256, "");
  EXPECT_TRUE(set->ledger_block.empty());
}

}  // namespace
}  // namespace kestrune
