// Which local backup files a run packs: the three newest "*.bak" files (by
// the date in their names) that nothing has packed yet, and those that were
// packed but are no longer what was packed (a file still being written when
// an earlier run packed it: its set's record says another size or time).
// Pure: the caller reads the folder, the ledger and the records.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "localfiles/pieces.h"

namespace kestrune {

struct Candidate {
  std::string path;
  // Empty for a file nothing packed yet; else what differs from the
  // newest record that packed it ("mide X bytes y su registro dice Y").
  std::string changed;
};

// `found`: every backup file, oldest first (as Buscar sorts them).
// `packed`: whether the ledger or a set waiting to go names a path.
// `records`: the set records the run knows (waiting and kept ones); the
// newest one (by number) that names a file by its name says what it packed.
// `describe`: the file as it is now (size and time); nothing when it cannot
// be examined. Returns the candidates, newest first.
std::vector<Candidate> SelectCandidates(
    const std::vector<std::string>& found, const std::function<bool(const std::string&)>& packed,
    const std::vector<PieceSet>& records,
    const std::function<std::optional<ArchivedFile>(const std::string&)>& describe);

}  // namespace kestrune
