// S3 multipart uploads: an object sent in numbered chunks that the service
// joins once told to (CreateMultipartUpload, UploadPart,
// CompleteMultipartUpload), and the calls that find and end uploads left
// open (ListParts, ListMultipartUploads, AbortMultipartUpload).
//
// The parsers are pure. The operations go through a TS3Storage, on the
// caller's thread, with its signing, retries and failure texts; like it
// they never throw, and they report failure through their result and the
// storage's LastStatusCode / FailureText().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "s3/s3storage.h"

namespace kestrune::s3 {

// A chunk the service holds: its number (1 to 10000), its ETag without
// quotes, and its size (0 where the reply did not say).
struct UploadedPart {
  int number = 0;
  std::string etag;
  uint64_t size = 0;
};

// A multipart upload the service keeps open.
struct OpenUpload {
  std::string key;
  std::string upload_id;
  long long initiated = 0;  // seconds since 1970; 0 when unreadable
};

// The UploadId of an InitiateMultipartUploadResult; nothing for any other reply.
std::optional<std::string> ParseUploadId(const std::string& xml);
// The CompleteMultipartUpload document for `parts` (ascending numbers).
std::string CompleteRequestBody(const std::vector<UploadedPart>& parts);
// What a CompleteMultipartUpload reply of status 200 says: "" when the
// object was completed; else the error's code ("InternalError"), or
// "unreadable" for a reply that is neither a result nor an error (the
// service may send whitespace for minutes before either).
std::string CompleteReplyError(const std::string& xml);

struct PartsPage {
  std::vector<UploadedPart> parts;
  bool truncated = false;
  int next_marker = 0;
};
// Throws kestrune::Error for a document that is no ListPartsResult.
PartsPage ParseListParts(const std::string& xml);

struct UploadsPage {
  std::vector<OpenUpload> uploads;
  bool truncated = false;
  std::string next_key, next_upload_id;
};
// Throws kestrune::Error for a document that is no ListMultipartUploadsResult.
UploadsPage ParseListUploads(const std::string& xml);

// What a question about open uploads came to.
enum class Answer {
  kDone,          // the service answered it
  kNoSuchUpload,  // the service does not know the upload (ended, aborted, expired)
  kUnsupported,   // the service has no such call (501, 405)
  kFailed,        // anything else: see the storage's FailureText()
};

// Starts an upload of `key` with `headers` (an Object Lock's, an ACL);
// its id, or nothing.
std::optional<std::string> CreateUpload(TS3Storage& s3, const std::string& bucket,
                                        const std::string& key, const TS3Storage::Headers& headers);
// Sends chunk `number` from `chunk` (whose known digests go with it); the
// ETag the service gave it, unquoted, or nothing. An ETag that looks like
// an MD5 and is not the chunk's fails the attempt, as for any upload.
std::optional<std::string> UploadChunk(TS3Storage& s3, const std::string& bucket,
                                       const std::string& key, const std::string& upload_id,
                                       int number, TransferStream& chunk);
// How long a completion's status line may take: joining the chunks can take
// the service minutes, and some services answer only when it is done (S3
// answers at once and keeps the body alive with whitespace, which the body's
// own rule, bytes within every time-out, lets through).
inline constexpr int kCompletionHeaderWaitMs = 15 * 60 * 1000;
// Joins the chunks into the object. A 200 carrying an error counts as a
// failure, and transient ones are asked again as the storage's retries allow.
bool CompleteUpload(TS3Storage& s3, const std::string& bucket, const std::string& key,
                    const std::string& upload_id, const std::vector<UploadedPart>& parts);
// Every chunk the service holds for the upload, page by page.
Answer ListUploadedParts(TS3Storage& s3, const std::string& bucket, const std::string& key,
                         const std::string& upload_id, std::vector<UploadedPart>& parts);
// Every open upload of a key under `prefix` ("" for the whole bucket).
Answer ListOpenUploads(TS3Storage& s3, const std::string& bucket, const std::string& prefix,
                       std::vector<OpenUpload>& uploads);
// Ends an upload and frees its chunks; an upload already gone counts as ended.
Answer AbortUpload(TS3Storage& s3, const std::string& bucket, const std::string& key,
                   const std::string& upload_id);

}  // namespace kestrune::s3
