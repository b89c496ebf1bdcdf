// Reading the S3 bucket listing and the rules the run applies to it: the
// date of the last copy, the previous backup number, which backups look
// complete, and the pruning choice. Everything here is pure; throws
// kestrune::Error on what cannot be read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "localfiles/pieces.h"

namespace kestrune {

// A mirror of a listing document: element names, and the values of text nodes.
struct TreeNode {
  std::string label;
  std::vector<TreeNode> children;
};

// One Contents entry of a listing.
struct ListedObject {
  std::string key;
  std::string last_modified;  // as listed: "2026-12-07T02:30:00.000Z"
  uint64_t size = 0;          // 0 when the listing gives none
  std::string etag;           // without its quotes; the MD5 of a single PUT's body
  // False when the service wrote the key with characters that XML forbids,
  // which had to be read around: the key may not be the object's name, so
  // the object is shown (escaped) but never deleted or pruned.
  bool exact = true;
  // The version this entry is, in a versioned bucket's listing of versions;
  // empty in a plain listing (the current version).
  std::string version_id;
};

// The last segment of a key: the file name the object was uploaded from.
std::string KeyName(const std::string& key);
// Whether an ETag can be a body's MD5 (32 lower-case hexadecimal digits);
// a multipart upload's ETag, for one, is not.
bool LooksLikeMd5(const std::string& etag);

struct ListingPage {
  std::vector<ListedObject> objects;         // in document order
  std::vector<std::string> common_prefixes;  // CommonPrefixes/Prefix, of a delimited listing
  bool truncated = false;                    // IsTruncated is "true"
  std::string next_marker;                   // NextMarker, or the last key or prefix when truncated
  TreeNode tree;
};

// Parses one reply of the listing. Keys (and the markers) are decoded when
// the reply says <EncodingType>url</EncodingType>; characters that XML 1.0
// forbids (raw, or as character references), which a service may write
// into a key, are read around: control characters come back as they were,
// anything else as U+FFFD, and their keys are marked inexact. Throws when
// the body is not an XML document with a document element.
ListingPage ParseListing(const std::string& body);

// `body` with every character that XML 1.0 forbids replaced by one it
// accepts (a control character by U+E000 plus its value, anything else by
// U+FFFD); `replaced` tells whether any was.
std::string ReplaceForbiddenXmlCharacters(const std::string& body, bool& replaced);

// Puts back the control characters of a text read from a listing whose
// forbidden characters were replaced; true when there were any, or any
// other replaced character (and the text may then not be the key's name).
bool PutBackControls(std::string& text);

// A key as S3 writes it with encoding-type=url: %XX escapes, "+" for a blank.
std::string DecodeUrlKey(const std::string& key);

// "2026-12-07T02:30:00.137Z" -> "2026-12-07 02:30:00", whatever the fraction.
std::string ListedTimeText(const std::string& last_modified);

// "2026-12-07T02:30:00.000Z" -> "2026-12-07 02:30:00".
std::string LastCopyDateText(const std::string& last_modified);
// The caption suffix " - Última copia: " and the last copy's time three hours
// earlier, in the regional default form. Throws a conversion error for a
// text that is no date and time.
std::string LastCopyCaptionSuffix(const std::string& last_copy_date);

// Whether a listed key belongs to the folder: it begins with `prefix`
// ("ABCDE/") and holds no "." or ".." path segment. A conforming service
// lists nothing else; a broken one may, and such keys are never counted,
// numbered or deleted.
bool IsKeyOfFolder(const std::string& key, const std::string& prefix);

// A backup key: it contains ".7z." or ".exe", or ends with ".LZX".
bool IsBackupKey(const std::string& key);
// The previous backup number: the highest number written after "BACKUP-"
// among the backup keys and set records (every digit counts), 0 when there
// is none. Throws
// "'…' no es un valor entero válido" for a backup key whose "BACKUP-" is
// followed by no digit.
int64_t PreviousBackupNumber(const std::vector<std::string>& keys);
// Whether any key is a backup key with a number.
bool HasBackupKey(const std::vector<std::string>& keys);

// One backup as a listing shows it: the objects of one number.
struct BackupSummary {
  int64_t number = 0;
  std::string base;                  // "QX7BACKUP-00012"
  bool seven_zip = false;            // a stub or volumes; otherwise zip parts
  bool encrypted = false;            // its key file is listed
  std::vector<ListedObject> pieces;  // in piece order
  uint64_t total_size = 0;
  std::string newest_modified;  // the latest LastModified among the pieces
  bool complete = false;
  // The set's record ("QX7BACKUP-00012.set"), listed beside the pieces once
  // they all arrived; empty key when there is none (a set uploaded before
  // records travelled, or whose record has not arrived yet).
  ListedObject record;
  bool has_record() const { return !record.key.empty(); }
};

// The pieces of `b` that hold its archive: all but the key file.
std::vector<ListedObject> ArchiveObjects(const BackupSummary& b);
// The key file among the pieces of `b`; null for a plain backup.
const ListedObject* KeyFileObject(const BackupSummary& b);

// Whether the pieces of one backup make a whole set as far as a listing can
// tell. Zip: parts _001 to _NNN without a gap, every part but the last
// exactly `zip_part_size` bytes, the last shorter (a split of an exact
// multiple ends with an empty part). 7-Zip: the stub and
// volumes .001 to .NNN without a gap, every volume but the last of one size,
// the last at most that. Mixed or foreign pieces make it incomplete. A key
// file is left out: only the set's record can say it belongs.
bool LooksComplete(const std::vector<ListedObject>& pieces, uint64_t zip_part_size);
// The same rule over the pieces' names and sizes alone, in piece order.
bool LooksComplete(const std::vector<PieceName>& names, const std::vector<uint64_t>& sizes,
                   uint64_t zip_part_size);

// What breaks a set by the listing's rule, naming the exact piece: the one
// missing, or one whose size cannot be a whole piece's ("QX7BACKUP-00001_004.LZX
// holds 12 bytes of 52428800"); "" when the set looks complete.
std::string ListingShortfall(const std::vector<ListedObject>& pieces, uint64_t zip_part_size);

// Whether the pieces that `record` names are all listed, each with its size:
// the completeness rule of a backup whose record is known.
bool RecordComplete(const PieceSet& record, const std::vector<ListedObject>& pieces);
// The first piece that `record` names and the listing lacks or shows with
// another size, with why ("missing", "12 bytes of 52428800"); "" when none.
std::string RecordShortfall(const PieceSet& record, const std::vector<ListedObject>& pieces);

// The backups among the objects whose keys begin with `prefix` (the folder,
// "ABCDE/"), by number, oldest first; each with its record's key when it is
// listed. `complete` is the listing's rule (LooksComplete): what a listing
// alone can tell, also of a set with a record. A key's name (its last
// segment) must be a plain file name (files::IsPlainFileName) before it is
// parsed at all: anyone with a shop's key can write "..\StartUp\x.exe",
// which a Windows path would resolve. Such keys that pretend to be a piece or
// a record go to `refused` when given, and to no backup.
std::vector<BackupSummary> SummarizeBackups(const std::vector<ListedObject>& objects,
                                            const std::string& prefix, uint64_t zip_part_size,
                                            std::vector<std::string>* refused = nullptr);
// The local file name of a piece or record of a summary: its key's name,
// which SummarizeBackups let through only as a plain file name. Throws
// kestrune::Error for anything else, so no path is ever made of a key.
std::string LocalName(const ListedObject& o);

// The keys that pruning deletes: with more than two keys listed before the
// upload (`listed`), every one that does not carry the previous number
// written with five digits at least; but never a key (a record too) of the
// newest backup that `after` (the listing after the upload) shows complete.
std::vector<std::string> KeysToPrune(const std::vector<std::string>& listed,
                                     int64_t previous_number,
                                     const std::vector<ListedObject>& after,
                                     const std::string& prefix, uint64_t zip_part_size);

// The expected objects that `listing` does not hold with the same size.
std::vector<std::string> MissingObjects(const std::vector<ListedObject>& listing,
                                        const std::vector<ListedObject>& expected);

}  // namespace kestrune
