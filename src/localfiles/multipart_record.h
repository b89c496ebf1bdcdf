// The record of a piece sent as a multipart upload, beside the piece
// (PIECE + ".upload"): which upload carries it, in chunks of which size,
// what the piece was when it began (size and MD5), and each chunk the
// service accepted with its ETag. The head is written and flushed before
// the first chunk goes, a chunk's line right after the service accepted
// it: a run killed at any instant leaves a record that names only chunks
// the service holds, and the next run sends the others. Everything here
// is pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

struct MultipartRecord {
  std::string piece;  // the piece's file name
  uint64_t size = 0;
  std::string md5;  // the piece's MD5 as its set record gives it (hex), or "-"
  uint64_t chunk_bytes = 0;
  std::string upload_id;
  std::map<int, std::string> chunks;  // number (from 1) -> ETag, unquoted
  // number -> the MD5 (hex) of the chunk as it was sent: where a service's
  // ETags are no MD5s, what says that a held chunk is still the file's.
  // Records of earlier versions have none.
  std::map<int, std::string> chunk_md5s = {};
  // The service completed the object: the piece waits only for a listing
  // to show it, and a later run sends nothing of it again.
  bool complete = false;
};

// PIECE + ".upload".
std::string MultipartRecordName(const std::string& piece_name);
// The piece an upload record's file name belongs to; nothing for other names.
std::optional<std::string> ParseMultipartRecordName(std::string_view file_name);

// The head: every line up to the upload id (the chunks' lines follow).
std::string MultipartRecordHead(const MultipartRecord& record);
std::string MultipartRecordChunkLine(int number, const std::string& etag, const std::string& md5);
// The last line, once the service completed the object.
std::string MultipartRecordCompleteLine();
// A record whose head is whole; a last line cut short (a kill while it was
// appended) is left out. Nothing for anything else.
std::optional<MultipartRecord> ParseMultipartRecord(std::string_view text);

// How many chunks a piece of `size` bytes takes (at least one).
int ChunkCount(uint64_t size, uint64_t chunk_bytes);

}  // namespace kestrune
