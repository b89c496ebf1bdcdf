// Pieces that an earlier version of the program left in the backup folder
// without a set record. That version deleted each piece once it was
// delivered, so such pieces are often the undelivered rest of a set whose
// first pieces the bucket holds; judged together with the listing, each set
// is adopted (uploaded as any pending set), its delivered leftovers removed,
// or its pieces set aside for a person. Everything here is pure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/listing.h"

namespace kestrune {

// A piece file found in the backup folder, as it is on disk.
struct LocalPiece {
  std::string name;
  uint64_t size = 0;
};

// What to do with the local pieces of one backup number.
struct EarlierSet {
  std::string base;  // "QX7BACKUP-00003"
  // Local pieces that the listing shows with the same size: delivered.
  std::vector<std::string> leftovers;
  // Local pieces the bucket lacks (or holds with another size).
  std::vector<LocalPiece> undelivered;
  // Together, listed and local pieces pass the completeness rule: the
  // undelivered ones may be uploaded. Otherwise they go aside.
  bool complete = false;
  // Every piece of the set is on disk (undelivered or leftover), so the
  // archive can be tested whole before it is adopted.
  bool whole_on_disk = false;
  // The set's pieces in order, each as the listing has it or, when the
  // bucket lacks it, as it is on disk (without an ETag).
  std::vector<ListedObject> pieces;
};

// Groups `local` (pieces that no record names) by backup number and judges
// each group against the listed objects of the folder `prefix` ("ABCDE/").
std::vector<EarlierSet> JudgeEarlierPieces(const std::vector<LocalPiece>& local,
                                           const std::vector<ListedObject>& listed,
                                           const std::string& prefix, uint64_t zip_part_size);

}  // namespace kestrune
