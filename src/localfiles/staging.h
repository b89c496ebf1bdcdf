// Where the pieces of a new backup are made, and how they become visible.
//
// A run packs into a staging folder of its own inside the backup folder (the
// same file system, so that publishing is a rename). Once every piece is on
// stable storage, the set's record is written and flushed: from that instant
// the set is complete, survives a crash, and is never removed by its own
// run's failure. Its ledger block is written from the record, and publishing
// moves the pieces, then the record, to the backup folder, where they wait
// for upload. Before a run does anything else, RecoverBackupFolder finishes
// what a killed or failed run left: a staging folder with a record is
// published, one without is removed, and a complete set's ledger block is
// written when the ledger lacks it.
//
// Failures throw kestrune::Error with the path in the text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "localfiles/pieces.h"

namespace kestrune {

class Staging {
 public:
  // Creates a fresh staging folder in `backup_folder`. Throws.
  static std::unique_ptr<Staging> Create(const std::string& backup_folder);
  // Removes the folder with what is in it, unless it holds a complete set:
  // that one stays for the next run's recovery to publish.
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  std::string Path(const std::string& name) const;
  const std::string& folder() const { return folder_; }

  // Flushes every piece of `set` (files in this folder), then writes and
  // flushes its record. Throws; the set is then not complete.
  void MarkComplete(const PieceSet& set);
  // Moves the pieces, then the record, to the backup folder, and removes
  // the staging folder with whatever else it holds.
  void Publish();

 private:
  Staging(std::string backup_folder, std::string folder)
      : backup_folder_(std::move(backup_folder)), folder_(std::move(folder)) {}

  std::string backup_folder_;
  std::string folder_;
  std::unique_ptr<PieceSet> complete_;
  bool published_ = false;
};

// Writes the record of `set` into `folder`: beside it first, flushed, then
// renamed into place, so that a record that exists is whole. Throws.
void WriteSetRecord(const std::string& folder, const PieceSet& set);

// The size, MD5 and SHA-256 (lower-case hex) of a file, in one read. Throws.
Piece DescribeFile(const std::string& path);

// What RecoverBackupFolder did, for the run log.
struct Recovery {
  std::vector<std::string> published;  // bases of complete sets a killed run left staged
  std::vector<std::string> discarded;  // staging folders with nothing to publish, removed
  std::vector<std::string> leftovers;  // the program's own leftover files, removed
  std::vector<std::string> ledgered;   // bases whose missing ledger block was written
  std::string ledger_failure;          // why a missing block could not be written; "" if none
};

// Run first, while the run's lock is held: writes into the ledger in
// `ledger_folder` the block of every complete set (staged or published)
// that the ledger lacks, publishes staged complete sets, removes staging
// folders without a record, retires records whose pieces are all gone once
// the ledger holds their block (localfiles/record_keep.h), and removes leftovers of the program's
// own naming (names beginning with `archive_prefix` + "BACKUP-"): unsplit archives, the zip
// engine's temporary archives and 7-Zip's ".tmp" files. A ledger that cannot be written is reported
// in `ledger_failure`, and the rest goes on; throws when a staged set cannot be published (it
// stays).
Recovery RecoverBackupFolder(const std::string& backup_folder, const std::string& archive_prefix,
                             const std::string& ledger_folder);

// The lines of the ledger blocks that the complete sets waiting in the
// backup folder carry: the files a run must not pack again, whether or not
// the ledger holds them yet.
std::vector<std::string> PathsOfPendingSets(const std::string& backup_folder);

// Published sets waiting in the backup folder, by number, each with the
// pieces still present (delivered pieces are deleted as they arrive).
std::vector<PieceSet> PendingSets(const std::string& backup_folder);

// The bytes that the pending sets' pieces still in the backup folder hold.
uint64_t PendingSetBytes(const std::string& backup_folder);

// The largest backup number among the records in the backup folder; 0 when none.
int64_t HighestPendingNumber(const std::string& backup_folder);

// Files of the backup folder named as pieces of `archive_prefix` that no
// record lists: never uploaded, since nothing says they are whole.
std::vector<std::string> StrayPieces(const std::string& backup_folder,
                                     const std::string& archive_prefix,
                                     const std::vector<PieceSet>& sets);

// Why a piece as found on disk may not travel as its record says (size or
// MD5 differ); empty when it matches.
std::string PieceProblem(const Piece& found, const Piece& recorded);

}  // namespace kestrune
