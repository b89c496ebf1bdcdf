/*
 * Tests the multipart upload record: a head from MultipartRecordHead, then one line per uploaded
 * chunk and an optional completion line, all read back by ParseMultipartRecord. The first test
 * checks the round trip and what survives truncation: whole lines before the cut count, a partial
 * line counts for nothing, and a partial head is no record at all. The second test checks that any
 * line naming a chunk outside the piece, or a malformed line, rejects the whole record. It also
 * covers ChunkCount and the record file name.
 */
#include "localfiles/multipart_record.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

// Describes a 12 MiB piece cut into 5 MiB chunks, which makes three chunks, numbered 1 to 3.
MultipartRecord Sample() {
  return {"QX7BACKUP-00001_001.LZX",
          12 << 20,
          "0cc175b9c0f1b6a831c399e269772661",
          5 << 20,
          "2~Zx9_abc",
          {}};
}

TEST(MultipartRecord, WrittenLineByLineAndReadBackWhereverAKillCutIt) {
  std::string head = MultipartRecordHead(Sample());
  const std::string md5a = "0cc175b9c0f1b6a831c399e269772661",
                    md5b = "92eb5ffee6ae2fec3ad71c777531578f";
  std::string one = MultipartRecordChunkLine(1, "aaaa", md5a),
              two = MultipartRecordChunkLine(2, "bbbb", md5b);
  std::optional<MultipartRecord> r = ParseMultipartRecord(head + one + two);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->piece, "QX7BACKUP-00001_001.LZX");
  EXPECT_EQ(r->size, 12u << 20);
  EXPECT_EQ(r->chunk_bytes, 5u << 20);
  EXPECT_EQ(r->upload_id, "2~Zx9_abc");
  EXPECT_EQ(r->chunks, (std::map<int, std::string>{{1, "aaaa"}, {2, "bbbb"}}));
  EXPECT_EQ(r->chunk_md5s, (std::map<int, std::string>{{1, md5a}, {2, md5b}}));
  // An earlier version's line, without the chunk's MD5: its ETag alone.
  std::optional<MultipartRecord> old = ParseMultipartRecord(head + "part 1 aaaa\n");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->chunks.at(1), "aaaa");
  // A line carrying only the ETag fills chunks and leaves chunk_md5s with no entry.
  EXPECT_TRUE(old->chunk_md5s.empty());
  EXPECT_FALSE(r->complete);
  EXPECT_TRUE(ParseMultipartRecord(head + one + two + MultipartRecordCompleteLine())->complete);

  // A line cut short names nothing; a head cut short is no record.
  EXPECT_EQ(ParseMultipartRecord(head + one + two.substr(0, 5))->chunks.size(), 1u);
  EXPECT_FALSE(ParseMultipartRecord(head + one + "comp")->complete);
  // Dropping the head's last newline is enough to reject it.
  EXPECT_FALSE(ParseMultipartRecord(head.substr(0, head.size() - 1)).has_value());

  MultipartRecord unknown = Sample();
  unknown.md5.clear();
  // A blank MD5 in the head reads back as blank.
  EXPECT_EQ(ParseMultipartRecord(MultipartRecordHead(unknown))->md5, "");
}

TEST(MultipartRecord, ALineThatIsNoChunkOfThePieceSpoilsTheRecord) {
  std::string head = MultipartRecordHead(Sample());
  // Chunk numbers 0 and 4 fall outside 1..3. The others lack an ETag, have a non-numeric number,
  // have an extra field, or come after the completion line.
  for (const char* bad : {"part 0 aaaa\n", "part 4 aaaa\n",  // 12 MiB in 5 MiB: three chunks
                          "part 1\n", "part x aaaa\n", "part 1 a a\n", "complete\npart 1 a\n"}) {
    EXPECT_FALSE(ParseMultipartRecord(head + bad).has_value()) << bad;
  }
  // A head whose first line is replaced by another is refused.
  EXPECT_FALSE(ParseMultipartRecord("kestrune upload 2\n" + head.substr(head.find('\n') + 1)));
  // ChunkCount rounds up: 12 MiB / 5 MiB gives 3, 10 MiB gives exactly 2, and a zero-size piece
  // still has one chunk.
  EXPECT_EQ(ChunkCount(12 << 20, 5 << 20), 3);
  EXPECT_EQ(ChunkCount(10 << 20, 5 << 20), 2);
  EXPECT_EQ(ChunkCount(0, 5 << 20), 1);
  // The record name is the piece name plus ".upload". An empty piece name or a missing suffix is
  // rejected.
  EXPECT_EQ(ParseMultipartRecordName("QX7BACKUP-00001_001.LZX.upload"), "QX7BACKUP-00001_001.LZX");
  EXPECT_FALSE(ParseMultipartRecordName(".upload").has_value());
  EXPECT_FALSE(ParseMultipartRecordName("QX7BACKUP-00001_001.LZX").has_value());
}

}  // namespace
}  // namespace kestrune
