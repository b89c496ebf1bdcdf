// Whole runs that send pieces in chunks (ChunkMiB) against s3rver: three
// 50 MiB pieces in 5 MiB chunks arrive and restore, a line that drops every
// 12 MiB still delivers without sending much more than once, and a run
// killed in the middle of a piece is resumed by the next without sending
// its finished chunks again.
#include <csignal>

#include "app/backup_run_fixture.h"
#include "platform/crypto.h"
#include "support/scripted_server.h"
#include "app/chunked_upload.h"
#include "localfiles/multipart_record.h"
#include "support/fault_proxy.h"

namespace kestrune {
namespace {

using testing::Fault;
using testing::FaultProxy;

constexpr uint64_t kMiB = 1 << 20;
// Room for the requests' heads and the small objects (marker, record).
constexpr uint64_t kOverhead = kMiB;
// The three pieces together: the backup file and the zip's few structures.
constexpr uint64_t kPieces = 140 * kMiB + 4096;

class ChunkedRunTest : public ::testing::Test, public BackupRunFixture {
 protected:
  void SetUp() override {
    Prepare();
    extra_settings = "ChunkMiB=5\r\nRetries=6\r\n";
  }
  // A local backup that packs into three pieces: 50, 50 and 40 MiB.
  std::string ThreePieceBackup() { return Backup("09122026", 140 * kMiB); }
  // A run through `proxy`, killed once the proxy has seen `bytes` of it.
  void RunKilledPast(const FaultProxy& proxy, uint64_t bytes) {
    Settings(proxy.host(), false);
    TempDir capture;
    testing::BackgroundProcess run(inst.binary, {"ABCDE"}, inst.root.path(), capture / "out");
    ASSERT_TRUE(testing::WaitUntil([&] { return proxy.received() > bytes; }));
    run.Signal(SIGKILL);
    ASSERT_EQ(run.WaitFor(10000), 128 + SIGKILL);
  }
  std::vector<std::string> LeftoverRecords() {
    std::vector<std::string> out;
    for (const std::string& name : Local())
      if (ParseMultipartRecordName(name)) out.push_back(name);
    return out;
  }
};

TEST_F(ChunkedRunTest, ThreePiecesInChunksArriveWholeAndRestore) {
  std::string a = ThreePieceBackup();
  FaultProxy counter(peer_->port(), Fault{});
  Settings(counter.host(), false);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  ExpectRestored("QX7BACKUP-00001", false, {a});
  EXPECT_EQ(Local(), std::vector<std::string>{a}) << "pieces and their upload records are gone";
  EXPECT_LE(counter.received(), kPieces + kOverhead) << "each chunk sent once";
  EXPECT_FALSE(text::Contains(ReadFile(inst.program_folder + "/logcustovel.log"), "resumed"));
}

TEST_F(ChunkedRunTest, ALineThatDropsEvery12MiBStillDelivers) {
  std::string a = ThreePieceBackup();
  const uint64_t every = 12 * kMiB;
  FaultProxy line(peer_->port(), Fault::CutEvery(every));
  Settings(line.host(), false);
  // A run retries each chunk; what a cut loses is the chunk in flight.
  ProcessResult r = RunKestrune();
  ASSERT_EQ(r.exit_status, 0) << output;
  ExpectRestored("QX7BACKUP-00001", false, {a});
  uint64_t cuts = line.received() / every;
  EXPECT_GE(cuts, 10u);
  EXPECT_LE(line.received(), kPieces + cuts * 5 * kMiB + kOverhead)
      << cuts << " cuts; at most one chunk lost to each";
  EXPECT_TRUE(LeftoverRecords().empty());
}

TEST_F(ChunkedRunTest, AKilledRunIsResumedWithoutSendingFinishedChunksAgain) {
  std::string a = ThreePieceBackup();
  FaultProxy first(peer_->port(), Fault{});
  // In the middle of the second piece to go: past its fourth chunk.
  ASSERT_NO_FATAL_FAILURE(RunKilledPast(first, 72 * kMiB));
  uint64_t sent_before = first.received();
  // The last piece went first and was completed; the one in flight is half sent.
  std::optional<MultipartRecord> record;
  int completed = 0;
  for (const std::string& name : LeftoverRecords()) {
    std::optional<MultipartRecord> r =
        ParseMultipartRecord(ReadFile(inst.backup_folder + "/" + name));
    ASSERT_TRUE(r.has_value()) << name;
    if (r->complete) {
      ++completed;
    } else {
      EXPECT_FALSE(record.has_value()) << "one piece in flight";
      record = r;
    }
  }
  EXPECT_GE(completed, 1);
  ASSERT_TRUE(record.has_value()) << "the piece in flight has its upload record";
  uint64_t finished = record->chunks.size() * 5 * kMiB;
  EXPECT_GE(finished, 10 * kMiB);

  FaultProxy second(peer_->port(), Fault{});
  Settings(second.host(), false);
  HostConfig("09/12/2026 23:00", Today());
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  ExpectRestored("QX7BACKUP-00001", false, {a});
  EXPECT_TRUE(LeftoverRecords().empty());
  std::string log = ReadFile(inst.program_folder + "/logcustovel.log");
  EXPECT_TRUE(text::Contains(
      log, record->piece + ": resumed at " + std::to_string(finished / kMiB) + " of 50 MiB"))
      << log;
  // The second run sends what the first did not finish, and one chunk cut short at most.
  EXPECT_LE(second.received(), kPieces - finished + kOverhead);
  EXPECT_LE(sent_before + second.received(), kPieces + 5 * kMiB + 2 * kOverhead);
}

TEST_F(ChunkedRunTest, APieceChangedOnDiskIsNeverCompletedFromItsOldChunks) {
  std::string a = Backup("09122026", 30 * kMiB);
  FaultProxy first(peer_->port(), Fault{});
  ASSERT_NO_FATAL_FAILURE(RunKilledPast(first, 12 * kMiB));
  const std::string piece = inst.backup_folder + "/QX7BACKUP-00001_001.LZX";
  std::optional<MultipartRecord> record = ParseMultipartRecord(ReadFile(piece + ".upload"));
  ASSERT_TRUE(record.has_value());
  ASSERT_TRUE(record->chunks.count(1)) << "its first chunk went";
  // One bit of the first chunk rots on disk.
  std::string bytes = ReadFile(piece);
  bytes[1000] ^= 1;
  WriteFile(piece, bytes);

  Settings(peer_->host(), false);
  HostConfig("09/12/2026 23:00", Today());
  EXPECT_EQ(RunKestrune().exit_status, 1) << output;
  std::string log = ReadFile(inst.program_folder + "/logcustovel.log");
  EXPECT_TRUE(text::Contains(
      log, "No se sube QX7BACKUP-00001_001.LZX: cambió en el disco después de su registro"))
      << log;
  for (const std::string& key : Bucket().Keys())
    EXPECT_FALSE(text::Contains(key, "_001.LZX")) << "completed from changed data: " << key;
  EXPECT_TRUE(fs::exists(piece)) << "kept for a person to look at";
  EXPECT_FALSE(fs::exists(piece + ".upload")) << "its chunks are never used again";
}

// The service completed the object, but its reply was lost: asked again, a
// service cannot complete that upload (s3rver fails, S3 no longer knows it),
// and the object whole in the listing is the answer, in the same run. Also
// for a run killed while the reply was on its way, whose record names every
// chunk and no completion.
TEST_F(ChunkedRunTest, AnUploadCompletedButItsReplyLostIsFoundInTheListing) {
  std::string a = Backup("09122026", 12 * kMiB);
  {
    FaultProxy lost(peer_->port(), Fault::CutReply("POST", "uploadId=", 0).Times(1));
    extra_settings = "ChunkMiB=5\r\n";  // no retry
    Settings(lost.host(), false);
    ASSERT_EQ(RunKestrune().exit_status, 0) << output;
    ASSERT_EQ(lost.hits(), 1);
  }
  ExpectRestored("QX7BACKUP-00001", false, {a});
  EXPECT_EQ(Local(), std::vector<std::string>{a});

  std::string b = Backup("10122026", 12 * kMiB);
  HostConfig("10/12/2026 23:00", Today());
  {
    FaultProxy held(peer_->port(), Fault::StallReply("POST", "uploadId=", 0).Times(1));
    Settings(held.host(), false);
    TempDir capture;
    testing::BackgroundProcess run(inst.binary, {"ABCDE"}, inst.root.path(), capture / "out");
    // Killed once the service has made the object, its reply held back.
    ASSERT_TRUE(testing::WaitUntil([&] {
      std::vector<std::string> keys = peer_->Keys();
      return std::find(keys.begin(), keys.end(), "ABCDE/QX7BACKUP-00002_001.LZX") != keys.end();
    }));
    run.Signal(SIGKILL);
    ASSERT_EQ(run.WaitFor(10000), 128 + SIGKILL);
  }
  std::optional<MultipartRecord> record =
      ParseMultipartRecord(ReadFile(inst.backup_folder + "/QX7BACKUP-00002_001.LZX.upload"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->chunks.size(), 3u);
  EXPECT_FALSE(record->complete);

  Settings(peer_->host(), false);
  ASSERT_EQ(RunKestrune().exit_status, 0) << output;
  ExpectRestored("QX7BACKUP-00002", false, {b});
  EXPECT_EQ(Local(), (std::vector<std::string>{a, b}));
}

// A service whose chunk ETags are no MD5s (a scripted one) holds chunks 1
// and 2; the record names both, but chunk 2 under an MD5 that is not the
// file's chunk any more: that chunk is sent again, never taken by its ETag.
TEST(ChunkedUpload, AHeldChunkWhoseETagIsNoMd5CountsOnlyWithTheFilesMd5) {
  TempDir dir;
  const uint64_t chunk = 5u << 20;
  std::string bytes = testing::PseudoRandomBytes(12u << 20, 4);
  WriteFile(dir / "QX7BACKUP-00001_001.LZX", bytes);
  auto md5 = [](std::string_view b) {
    crypto::Digest d(crypto::Digest::Kind::kMd5);
    d.Update(b.data(), b.size());
    return crypto::HexLower(d.Final());
  };
  Piece piece{"QX7BACKUP-00001_001.LZX", bytes.size(), md5(bytes), ""};
  MultipartRecord record{piece.name, piece.size, piece.md5, chunk, "up1", {}};
  WriteFile(dir / "QX7BACKUP-00001_001.LZX.upload",
            MultipartRecordHead(record) +
                MultipartRecordChunkLine(1, "etag-1", md5(std::string_view(bytes).substr(0, chunk))) +
                MultipartRecordChunkLine(2, "etag-2", md5("another chunk 2")));
  auto reply = [](const std::string& headers, const std::string& body) {
    return testing::Send("HTTP/1.1 200 OK\r\n" + headers + "Content-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  testing::ScriptedServer server(std::vector<std::vector<testing::Step>>{
      {testing::ReadRequest(),
       reply("", "<ListPartsResult><IsTruncated>false</IsTruncated>"
                 "<Part><PartNumber>1</PartNumber><ETag>\"etag-1\"</ETag><Size>5242880</Size></Part>"
                 "<Part><PartNumber>2</PartNumber><ETag>\"etag-2\"</ETag><Size>5242880</Size></Part>"
                 "</ListPartsResult>")},
      {testing::ReadRequest(), reply("ETag: \"etag-2b\"\r\n", "")},
      {testing::ReadRequest(), reply("ETag: \"etag-3\"\r\n", "")},
      {testing::ReadRequest(),
       reply("", "<CompleteMultipartUploadResult><Key>k</Key></CompleteMultipartUploadResult>")}});
  TS3Storage s3("id", "secret", "127.0.0.1:" + std::to_string(server.port()),
                [] { return LocalTime{}; });
  ChunkedUpload upload(dir.path(), piece, chunk, {"b", "ABCDE/" + piece.name, {}},
                       [] { return false; }, [](const std::string&) {});
  EXPECT_TRUE(upload.Run(s3)) << s3.FailureText();
  std::string sent = server.Received();
  EXPECT_TRUE(text::Contains(sent, "PUT /b/ABCDE/QX7BACKUP-00001_001.LZX?partNumber=2&uploadId=up1 "))
      << "chunk 2 sent again";
  EXPECT_FALSE(text::Contains(sent, "partNumber=1&")) << "chunk 1 held: its MD5 is the file's";
  EXPECT_TRUE(text::Contains(sent, "<ETag>\"etag-2b\"</ETag>")) << "completed with the new chunk";
}

TEST(UploadsToAbort, WhatNoRecordNamesGoesAtOnceIfItIsAPieceElseAfterADay) {
  const long long now = 1797156000;
  std::vector<s3::OpenUpload> open = {
      {"ABCDE/QX7BACKUP-00002_001.LZX", "recorded", now - 10},  // a run resumes it
      {"ABCDE/QX7BACKUP-00002_002.LZX", "lost", now - 10},      // killed before its record
      {"ABCDE/QX7BACKUP-00002.7z.001", "lost7", 0},
      {"ABCDE/notes.txt", "young", now - 3600},  // someone else's, still at work
      {"ABCDE/notes.txt", "old", now - 25 * 3600},
      {"ABCDE/sub/QX7BACKUP-00002_001.LZX", "nested", now - 10},
      {"ABCDEF/QX7BACKUP-00002_001.LZX", "other folder", now - 99 * 3600},
      {"ABCDE/undated", "undated", 0},
  };
  std::vector<std::string> ids;
  for (const s3::OpenUpload& u : UploadsToAbort(open, {"recorded"}, "ABCDE/", now))
    ids.push_back(u.upload_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"lost", "lost7", "old"}));
}

}  // namespace
}  // namespace kestrune
