// The pieces of one backup and how they are named: the parts of a zip-mode
// archive ("QX7BACKUP-00012_001.LZX", _002, ... _999, _1000, ...), or the
// 7-Zip stub ("QX7BACKUP-00012.exe") and its volumes ("QX7BACKUP-00012.7z.001"
// as 7-Zip for Windows writes them, "QX7BACKUP-00012.exe.001" on Linux).
// An encrypted set has one more piece, its key file ("QX7BACKUP-00012.key":
// the set's password sealed to the office's public keys), listed last.
//
// A set's record lists its pieces with their sizes and digests, and the
// ledger block that the run writes for the set. It is written once every
// piece is on stable storage, so a record that exists names a complete set;
// the ledger block is written from it, so the ledger never names a file
// whose set could still be lost. Everything here is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// What a file or object name says about the piece it is.
struct PieceName {
  enum Kind { kPart, kStub, kVolume, kKey };
  std::string base;  // "QX7BACKUP-00012", as written
  int64_t number = 0;
  Kind kind = kPart;
  uint32_t index = 0;  // parts and volumes count from 1; the stub and key file are 0
};

// Parses a file name (no folder): "<anything>BACKUP-<digits>" followed by
// "_<3 or more digits>.LZX", ".exe", ".key", or ".7z."/".exe." and 3 or
// more digits; the suffixes ignore letter case, as the system's file search does.
// Nothing for every other name.
std::optional<PieceName> ParsePieceName(std::string_view file_name);

// Orders names by backup number, then stub before volumes, then by index
// (so "_1000" comes after "_999"), the key file last. Names that are no pieces go last, by name.
bool PieceOrderLess(std::string_view a, std::string_view b);

struct Piece {
  std::string name;  // file name, also the last part of the remote key
  uint64_t size = 0;
  std::string md5;     // 32 lower-case hexadecimal digits; empty when unknown
  std::string sha256;  // 64 lower-case hexadecimal digits; empty when unknown
};

// A file the set's archive holds, as it was when it was packed.
struct ArchivedFile {
  std::string name;  // the entry's name: the file name without its folder
  uint64_t size = 0;
  int64_t modified = 0;  // seconds since 1970
};

// How a packed backup file looked, measured without keeping any of its
// bytes (localfiles/sampling.h): a file encrypted in place by ransomware
// stops compressing and loses its format's header.
struct FileFigures {
  std::string name;
  int ratio_permille = 1000;  // compressed size of its samples per thousand bytes
  std::string header_class;   // 8 hex digits naming its format's magic; "" when it shows none
  std::string header_hash;    // 8 hex digits of a hash of its first 16 bytes
};

struct PieceSet {
  std::string base;           // "QX7BACKUP-00012"
  std::vector<Piece> pieces;  // in upload order
  // The ledger block of the run that packed the set, line by line ("Fecha:
  // ..." first), as the run writes it. Empty for a set the run did not pack
  // (one adopted from an earlier version) and in a record of the first form.
  std::vector<std::string> ledger_block;
  // The files the archive holds (empty where unknown: an adopted set, a
  // record of the first form), so that a restore knows them beforehand.
  std::vector<ArchivedFile> files;
  // The public keys ("age1…") the key file is sealed to, since the file
  // itself does not name them; empty for a plain set.
  std::vector<std::string> recipients;
  // The packed files' figures (empty in records of earlier versions).
  std::vector<FileFigures> figures = {};
  // Why the uploader found the set's files unlike the ones before (they
  // look encrypted); "" when it did not.
  std::string flag = {};
};

// The key file of an encrypted set: base + ".key".
std::string KeyFileName(const std::string& base);
// Whether a set (by its pieces) is encrypted, and its key file's piece.
const Piece* KeyFileOf(const PieceSet& set);
// The pieces that hold the archive: every piece but the key file.
std::vector<Piece> ArchivePieces(const PieceSet& set);

// The record's file name: base + ".set"; it travels to the bucket with its
// set, under the folder like the pieces.
std::string SetRecordName(const std::string& base);
// The base of a record's file name ("QX7BACKUP-00012.set"); nothing for
// every other name.
std::optional<std::string> ParseRecordName(std::string_view file_name);
// What kestrune-admin verify leaves beside a set: base + ".verified" when
// everything held, base + ".verify-failed" when not. Neither is a piece or a
// record, and no rule of the uploader counts it.
std::string VerificationName(const std::string& base, bool passed);
struct VerificationNote {
  std::string base;
  bool passed = false;
};
std::optional<VerificationNote> ParseVerificationName(std::string_view file_name);
// What kestrune-admin accept leaves beside a set the office judged genuine
// although it looked anomalous: base + ".accepted"; the base of such a name.
std::string AcceptanceName(const std::string& base);
std::optional<std::string> ParseAcceptanceName(std::string_view file_name);

// The record's text (always the current form), and back. Both forms are
// read: the first one ("kestrune piece set BASE", a line a piece with its
// size and MD5) and the current one, which adds each piece's SHA-256 and
// the ledger block. A record cut short, or naming a piece that is not a
// piece of its base, does not parse: such a set is not complete.
std::string SetRecordText(const PieceSet& set);
std::optional<PieceSet> ParseSetRecord(std::string_view text);

}  // namespace kestrune
