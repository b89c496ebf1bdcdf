#include "app/chunked_upload.h"

#include <algorithm>
#include <optional>

#include "catalogue/listing.h"
#include "catalogue/remote_folder.h"
#include "localfiles/multipart_record.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/text.h"

namespace kestrune {

namespace {

constexpr int kMaxChunks = 10000;  // S3 numbers chunks from 1 to 10,000
constexpr long long kDebrisAgeSeconds = 24 * 3600;

// A chunk in the upload's buffer, sent without a copy.
class ChunkStream final : public TransferStream {
 public:
  ChunkStream(const char* data, size_t size) : data_(data), size_(size) {}
  uint64_t Size() const override { return size_; }
  void Rewind() override { position_ = 0; }
  size_t Read(char* buffer, size_t capacity) override {
    size_t n = std::min(capacity, size_ - position_);
    std::copy(data_ + position_, data_ + position_ + n, buffer);
    position_ += n;
    return n;
  }
  void Append(const std::string&) override { throw Error("a chunk is only a source"); }

 private:
  const char* data_;
  size_t size_;
  size_t position_ = 0;
};

void ReadFully(files::InputFile& file, char* buffer, size_t length) {
  for (size_t done = 0; done < length;) {
    size_t n = file.Read(buffer + done, length - done);
    if (n == 0) throw Error("'" + file.path() + "' ended before its recorded size");
    done += n;
  }
}

std::string Mib(uint64_t bytes) {
  return std::to_string(bytes >> 20);
}

}  // namespace

std::string ResumedText(const std::string& piece, uint64_t at, uint64_t size) {
  return piece + ": resumed at " + Mib(at) + " of " + Mib(size) + " MiB";
}

ChunkedUpload::ChunkedUpload(std::string folder, Piece piece, uint64_t chunk_bytes, Target target,
                             std::function<bool()> stopped,
                             std::function<void(const std::string&)> note)
    : folder_(std::move(folder)),
      path_(files::JoinPath(folder_, piece.name)),
      record_path_(files::JoinPath(folder_, MultipartRecordName(piece.name))),
      piece_(std::move(piece)),
      chunk_bytes_(chunk_bytes),
      target_(std::move(target)),
      stopped_(std::move(stopped)),
      note_(std::move(note)) {}

bool ChunkedUpload::Run(TS3Storage& s3) {
  try {
    if (RunOrThrow(s3)) return true;
    // Once, in the same run: nothing of it was sent yet.
    return start_afresh_ && RunOrThrow(s3);
  } catch (const std::exception& e) {
    // The piece or its record could not be read or written: nothing of the
    // upload is lost, the next run goes on from the record.
    s3.FailLocally(e.what());
    return false;
  }
}

bool ChunkedUpload::Begin(TS3Storage& s3) {
  std::optional<std::string> id =
      s3::CreateUpload(s3, target_.bucket, target_.key, target_.headers);
  if (!id) return false;
  upload_id_ = *id;
  MultipartRecord record{piece_.name, piece_.size, piece_.md5, chunk_bytes_, *id, {}};
  try {
    files::DeleteFileIgnoringErrors(record_path_);
    {
      files::AppendFile file(record_path_);
      file.Write(MultipartRecordHead(record));
      file.Sync();
    }
    files::SyncFolder(folder_);
  } catch (const std::exception&) {
    // Unrecorded, the upload would only hold chunks no run can name.
    s3::AbortUpload(s3, target_.bucket, target_.key, *id);
    throw;
  }
  return true;
}

void ChunkedUpload::Append(const std::string& line) {
  files::AppendFile file(record_path_);
  file.Write(line);
  file.Sync();
}

bool ChunkedUpload::RunOrThrow(TS3Storage& s3) {
  files::InputFile file(path_, files::Sharing::kExclusive);
  if (file.Size() != piece_.size) {
    throw Error("'" + path_ + "' holds " + std::to_string(file.Size()) +
                " bytes and its record says " + std::to_string(piece_.size));
  }
  int count = ChunkCount(piece_.size, chunk_bytes_);
  if (count > kMaxChunks) {
    throw Error(piece_.name + " would take more than 10000 chunks of ChunkMiB");
  }

  // What an earlier run sent, if its record still describes this piece.
  std::optional<MultipartRecord> record;
  if (files::FileExists(record_path_)) {
    record = ParseMultipartRecord(files::ReadWholeFile(record_path_));
  }
  if (record && (record->piece != piece_.name || record->size != piece_.size ||
                 record->md5 != piece_.md5 || record->chunk_bytes != chunk_bytes_)) {
    // Another piece, or chunks of another size: they cannot make this object.
    s3::AbortUpload(s3, target_.bucket, target_.key, record->upload_id);
    record.reset();
  }
  if (record && record->complete) {
    completed_before_ = true;
    note_(piece_.name +
          ": completada en trozos por una ejecución anterior; el listado la comprueba");
    return true;
  }
  std::map<int, std::string> held;  // chunk -> ETag the service holds
  if (record) {
    std::vector<s3::UploadedPart> parts;
    switch (s3::ListUploadedParts(s3, target_.bucket, target_.key, record->upload_id, parts)) {
      case s3::Answer::kDone:
        for (const s3::UploadedPart& p : parts) held[p.number] = text::ToLowerAscii(p.etag);
        break;
      case s3::Answer::kUnsupported:
        // The service cannot say: the record names only chunks it accepted.
        for (const auto& [n, etag] : record->chunks) held[n] = text::ToLowerAscii(etag);
        break;
      case s3::Answer::kNoSuchUpload:
        record.reset();  // ended or expired: the piece starts afresh
        break;
      case s3::Answer::kFailed:
        return false;
    }
  }
  if (record) {
    upload_id_ = record->upload_id;
  } else if (!Begin(s3)) {
    return false;
  }

  std::string buffer(static_cast<size_t>(std::min<uint64_t>(chunk_bytes_, piece_.size)), '\0');
  crypto::Digest whole(crypto::Digest::Kind::kMd5);
  std::vector<s3::UploadedPart> parts;
  uint64_t held_bytes = 0;
  int sent = 0;  // chunks sent by this run
  bool told = false;
  auto tell = [&] {
    if (held_bytes == 0 || told) return;
    told = true;
    resumed_at_ = held_bytes;
    note_(ResumedText(piece_.name, held_bytes, piece_.size));
  };
  for (int n = 1; n <= count; ++n) {
    if (stopped_()) {
      s3.FailLocally("stopped before chunk " + std::to_string(n) + " of " + std::to_string(count));
      return false;
    }
    uint64_t offset = static_cast<uint64_t>(n - 1) * chunk_bytes_;
    size_t length = static_cast<size_t>(std::min<uint64_t>(chunk_bytes_, piece_.size - offset));
    file.Seek(offset);
    ReadFully(file, buffer.data(), length);
    // Every chunk is read, sent or not: the whole piece must be its record's.
    whole.Update(buffer.data(), length);
    crypto::Digest md5(crypto::Digest::Kind::kMd5);
    md5.Update(buffer.data(), length);
    crypto::FileDigests digests;
    digests.size = length;
    digests.md5 = md5.Final();
    std::string md5_hex = crypto::HexLower(digests.md5);
    auto h = held.find(n);
    // A chunk counts as held when the service's ETag is its MD5, or, for a
    // service whose ETags are no MD5s, when it is the one the record kept
    // for a chunk whose MD5 the record also kept and the file still has.
    if (h != held.end() && (h->second == md5_hex ||
                            (!LooksLikeMd5(h->second) && record && record->chunks.count(n) &&
                             text::ToLowerAscii(record->chunks.at(n)) == h->second &&
                             record->chunk_md5s.count(n) && record->chunk_md5s.at(n) == md5_hex))) {
      parts.push_back({n, h->second, length});
      held_bytes += length;
      continue;
    }
    tell();
    if (s3.SignsPayloadHash()) {
      crypto::Digest sha(crypto::Digest::Kind::kSha256);
      sha.Update(buffer.data(), length);
      digests.sha256 = sha.Final();
    }
    ChunkStream chunk(buffer.data(), length);
    chunk.SetKnownDigests(digests);
    std::optional<std::string> etag =
        s3::UploadChunk(s3, target_.bucket, target_.key, upload_id_, n, chunk);
    if (!etag) return false;
    Append(MultipartRecordChunkLine(n, *etag, md5_hex));
    parts.push_back({n, *etag, length});
    ++sent;
  }
  tell();

  if (!piece_.md5.empty() && crypto::HexLower(whole.Final()) != piece_.md5) {
    // Never completed from chunks of another content: the upload goes, and
    // the piece stays on disk for a person to look at.
    s3::AbortUpload(s3, target_.bucket, target_.key, upload_id_);
    files::DeleteFileIgnoringErrors(record_path_);
    changed_ = true;
    s3.FailLocally("its MD5 is not its record's");
    s3.MarkBodyChanged();
    return false;
  }
  if (!s3::CompleteUpload(s3, target_.bucket, target_.key, upload_id_, parts)) {
    int status = s3.LastStatusCode();
    std::string why = s3.FailureText();
    // A reply lost after the service joined the chunks: asked again, a
    // service may say it knows no such upload, or fail for ever. The object
    // whole in the listing is the answer.
    if (ListedWhole(s3)) {
      Append(MultipartRecordCompleteLine());
      return true;
    }
    // Chunks the service will never join (too small, unknown), or an upload
    // an earlier run may have completed before it was killed (the service
    // then no longer knows it, or fails): asked again, it would fail for
    // ever. The piece starts afresh.
    if (status == 400 || status == 404 || sent == 0) {
      s3::AbortUpload(s3, target_.bucket, target_.key, upload_id_);
      files::DeleteFileIgnoringErrors(record_path_);
      start_afresh_ = sent == 0;
    }
    s3.FailLocally(why);
    return false;
  }
  // Kept until the listing shows the object: a run killed before then does
  // not send the piece again.
  Append(MultipartRecordCompleteLine());
  return true;
}

bool ChunkedUpload::ListedWhole(TS3Storage& s3) {
  try {
    FolderListing listing = ListFolder(s3, target_.bucket, target_.key);
    return std::any_of(listing.objects.begin(), listing.objects.end(), [&](const ListedObject& o) {
      return o.key == target_.key && o.size == piece_.size;
    });
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<s3::OpenUpload> UploadsToAbort(const std::vector<s3::OpenUpload>& open,
                                           const std::set<std::string>& recorded_ids,
                                           const std::string& folder_prefix, long long now) {
  std::vector<s3::OpenUpload> out;
  for (const s3::OpenUpload& u : open) {
    if (!text::StartsWith(u.key, folder_prefix) || recorded_ids.count(u.upload_id)) continue;
    std::string name = u.key.substr(folder_prefix.size());
    bool own_piece = name.find('/') == std::string::npos && ParsePieceName(name).has_value();
    // An upload of unknown age is not taken for old.
    bool old = u.initiated > 0 && now - u.initiated >= kDebrisAgeSeconds;
    if (own_piece || old) out.push_back(u);
  }
  return out;
}

}  // namespace kestrune
