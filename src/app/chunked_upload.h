// A piece sent as an S3 multipart upload in chunks of a fixed size, so that
// a slow or flaky line loses at most one chunk to a cut, and a later run
// goes on where an earlier one stopped.
//
// The piece's upload record (localfiles/multipart_record.h) names the upload
// and the chunks the service accepted. A run asks the service which chunks
// it holds (ListParts; from the record alone where the service cannot say),
// sends the others, checks the whole piece against its set record's MD5,
// and only then completes the upload; a piece that changed on disk is never
// completed from old chunks.
//
// Threads: made on the UI thread, Run on the transfer thread; the results
// are read on the UI thread once the transfer ended.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "localfiles/pieces.h"
#include "s3/multipart.h"
#include "s3/s3storage.h"

namespace kestrune {

class ChunkedUpload {
 public:
  struct Target {
    std::string bucket;
    std::string key;
    TS3Storage::Headers headers;  // for CreateMultipartUpload: a lock, an ACL
  };
  // The piece is `piece.name` in `folder`, its record beside it. `stopped`
  // is asked between chunks; `note` gets a line for the run log and the
  // strip (called on the transfer thread).
  ChunkedUpload(std::string folder, Piece piece, uint64_t chunk_bytes, Target target,
                std::function<bool()> stopped, std::function<void(const std::string&)> note);

  // Sends what the service lacks and completes the object. Never throws.
  bool Run(TS3Storage& s3);

  // The piece on disk is not what its set record says: it was not completed.
  bool Changed() const { return changed_; }
  // Bytes the run found with the service already (0 for a fresh upload).
  uint64_t ResumedAt() const { return resumed_at_; }
  // An earlier run completed the object: nothing was sent, and the listing
  // is to show it.
  bool CompletedBefore() const { return completed_before_; }

 private:
  bool RunOrThrow(TS3Storage& s3);
  // Starts a fresh upload and writes its record's head.
  bool Begin(TS3Storage& s3);
  void Append(const std::string& line);
  // Whether the listing shows the object with the piece's size.
  bool ListedWhole(TS3Storage& s3);

  std::string folder_;
  std::string path_;         // the piece
  std::string record_path_;  // its multipart record
  Piece piece_;
  uint64_t chunk_bytes_;
  Target target_;
  std::function<bool()> stopped_;
  std::function<void(const std::string&)> note_;
  std::string upload_id_;
  bool changed_ = false;
  uint64_t resumed_at_ = 0;
  bool completed_before_ = false;
  bool start_afresh_ = false;  // the record was dropped without a chunk sent: go again
};

// "QX7BACKUP-00001_001.LZX: resumed at 25 of 50 MiB".
std::string ResumedText(const std::string& piece, uint64_t at, uint64_t size);

// The open uploads under `folder_prefix` ("ABCDE/") that a run holding the
// installation's lock aborts: those whose id no upload record names, at
// once where the key is one of the installation's piece names (a run killed
// between starting an upload and recording it), after a day otherwise.
std::vector<s3::OpenUpload> UploadsToAbort(const std::vector<s3::OpenUpload>& open,
                                           const std::set<std::string>& recorded_ids,
                                           const std::string& folder_prefix, long long now);

}  // namespace kestrune
