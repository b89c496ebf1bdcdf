// Reading the S3 bucket listing and the rules the run applies to it: the
// date of the last copy, the previous backup number and the pruning choice.
// Everything here is pure; throws kestrune::Error on what cannot be read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune {

// A mirror of a listing document: element names, and the values of text nodes.
struct TreeNode {
  std::string label;
  std::vector<TreeNode> children;
};

struct ListingPage {
  std::vector<std::string> keys;           // every Contents/Key, in document order
  std::vector<std::string> last_modified;  // paired with keys by position
  bool truncated = false;                  // IsTruncated is "true"
  std::string next_marker;                 // NextMarker, or the last key when truncated
  TreeNode tree;
};

// Parses one reply of the listing. Throws when the body is not an XML
// document with a document element.
ListingPage ParseListing(const std::string& body);

// "2026-12-07T02:30:00.000Z" -> "2026-12-07 02:30:00".
std::string LastCopyDateText(const std::string& last_modified);
// The caption suffix " - Última copia: " and the last copy's time three hours
// earlier, in the regional default form. Throws a conversion error for a
// text that is no date and time.
std::string LastCopyCaptionSuffix(const std::string& last_copy_date);

// A backup key: it contains ".7z." or ".exe", or ends with ".LZX".
bool IsBackupKey(const std::string& key);
// The previous backup number: the highest number written after "BACKUP-"
// among the backup keys (every digit counts), 0 when there is none. Throws
// "'…' no es un valor entero válido" for a backup key whose "BACKUP-" is
// followed by no digit.
int64_t PreviousBackupNumber(const std::vector<std::string>& keys);
// Whether any key is a backup key with a number.
bool HasBackupKey(const std::vector<std::string>& keys);

// The keys that pruning deletes: with more than two listed keys, every key
// that does not carry the previous number written with five digits at least.
std::vector<std::string> KeysToPrune(const std::vector<std::string>& keys,
                                     int64_t previous_number);

}  // namespace kestrune
