/*
 * Builds and parses the text record of a multipart upload: a head of four lines, then one "part"
 * line per chunk and an optional closing "complete" line. The caller writes MultipartRecordHead
 * first, then appends MultipartRecordChunkLine and MultipartRecordCompleteLine in that order.
 * ParseMultipartRecord reads the text back, checking each field's form and that each part number
 * lies between 1 and ChunkCount of the recorded size and chunk size.
 */
#include "localfiles/multipart_record.h"

#include <algorithm>
#include <vector>

#include "platform/text.h"

namespace kestrune {

namespace {

constexpr char kHeadLine[] = "kestrune upload 1";
constexpr char kSuffix[] = ".upload";

// A word of a record's line: printable, no spaces (names, ids and ETags are).
bool IsWord(std::string_view s) {
  if (s.empty() || s.size() > 1024) return false;
  for (char c : s) {
    // Refuses spaces, control characters, DEL and bytes from 0x80 up, whether char is signed (such
    // bytes are negative) or unsigned.
    if (c <= ' ' || c >= 0x7f) return false;
  }
  return true;
}

std::optional<uint64_t> Count(std::string_view s) {
  // At most 19 digits, so stoull cannot overflow a 64-bit value.
  if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return std::stoull(std::string(s));
}

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t start = 0;
  // Splits on every single space and keeps empty words: "a  b" gives three words, and a trailing
  // space adds an empty last word, which the callers' word counts then refuse.
  while (start <= line.size()) {
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    words.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

}  // namespace

std::string MultipartRecordName(const std::string& piece_name) {
  return piece_name + kSuffix;
}

std::optional<std::string> ParseMultipartRecordName(std::string_view file_name) {
  // The name must be longer than ".upload" itself, so ".upload" alone gives nothing.
  if (!text::EndsWith(std::string(file_name), kSuffix) || file_name.size() <= sizeof kSuffix - 1)
    return std::nullopt;
  return std::string(file_name.substr(0, file_name.size() - (sizeof kSuffix - 1)));
}

std::string MultipartRecordHead(const MultipartRecord& r) {
  // An empty md5 is written as "-"; parsing turns "-" back into an empty string.
  return std::string(kHeadLine) + "\npiece " + r.piece + " " + std::to_string(r.size) + " " +
         (r.md5.empty() ? "-" : r.md5) + "\nchunk " + std::to_string(r.chunk_bytes) + "\nid " +
         r.upload_id + "\n";
}

std::string MultipartRecordChunkLine(int number, const std::string& etag, const std::string& md5) {
  return "part " + std::to_string(number) + " " + etag + " " + md5 + "\n";
}

std::string MultipartRecordCompleteLine() {
  return "complete\n";
}

std::optional<MultipartRecord> ParseMultipartRecord(std::string_view text) {
  // Only whole lines count: the last one may have been cut by a kill.
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // The head is four whole lines; fewer means the head itself was cut.
  if (lines.size() < 4 || lines[0] != kHeadLine) return std::nullopt;
  MultipartRecord r;
  std::vector<std::string_view> piece = Words(lines[1]), chunk = Words(lines[2]),
                                id = Words(lines[3]);
  if (piece.size() != 4 || piece[0] != "piece" || !IsWord(piece[1]) || !Count(piece[2]) ||
      !IsWord(piece[3]) || chunk.size() != 2 || chunk[0] != "chunk" || !Count(chunk[1]) ||
      *Count(chunk[1]) == 0 || id.size() != 2 || id[0] != "id" || !IsWord(id[1])) {
    return std::nullopt;
  }
  r.piece = piece[1];
  r.size = *Count(piece[2]);
  r.md5 = piece[3] == "-" ? "" : std::string(piece[3]);
  r.chunk_bytes = *Count(chunk[1]);
  r.upload_id = id[1];
  int chunks = ChunkCount(r.size, r.chunk_bytes);
  for (size_t i = 4; i < lines.size(); ++i) {
    // "complete" counts only as the last whole line. Anywhere else it is a single word and fails
    // the part check below.
    if (lines[i] == "complete" && i + 1 == lines.size()) {
      r.complete = true;
      break;
    }
    // "part N ETAG MD5"; an earlier version wrote no MD5.
    std::vector<std::string_view> part = Words(lines[i]);
    bool shape = part.size() == 3 || part.size() == 4;
    std::optional<uint64_t> number = shape ? Count(part[1]) : std::nullopt;
    if (!shape || part[0] != "part" || !number || *number < 1 ||
        *number > static_cast<uint64_t>(chunks) || !IsWord(part[2]) ||
        (part.size() == 4 && (part[3].size() != 32 ||
                              part[3].find_first_not_of("0123456789abcdef") != std::string::npos))) {
      return std::nullopt;
    }
    // If a part number repeats, the later line's ETag replaces the earlier one.
    r.chunks[static_cast<int>(*number)] = part[2];
    if (part.size() == 4) r.chunk_md5s[static_cast<int>(*number)] = part[3];
  }
  return r;
}

int ChunkCount(uint64_t size, uint64_t chunk_bytes) {
  if (chunk_bytes == 0 || size == 0) return 1;
  // S3 numbers at most 10,000 chunks; more than that is never a valid plan.
  return static_cast<int>(std::min<uint64_t>((size - 1) / chunk_bytes + 1, 10001));
}

}  // namespace kestrune
