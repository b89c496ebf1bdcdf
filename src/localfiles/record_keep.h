// The records of delivered sets, kept beside the ledger in the executable's
// folder ("kestrune-registros"): what each set packed, with each backup
// file's size and time, once the set's own record has left the backup
// folder. A run compares the files that the ledger names with them, so a
// file that was still being written when it was packed is packed again.
//
// Keeping is best effort: a record that cannot be kept costs only that
// comparison, never a backup. Every record is written whole, beside and then
// renamed, so a kill leaves the old one or the new one.
#pragma once

#include <string>
#include <vector>

#include "localfiles/pieces.h"

namespace kestrune {

inline constexpr char kRecordKeepName[] = "kestrune-registros";
// The newest records kept; older ones go.
inline constexpr size_t kKeptRecords = 12;

// The keep's folder in `ledger_folder`.
std::string RecordKeepFolder(const std::string& ledger_folder);

// Writes a record's text into the keep under its own name, then removes
// the oldest records beyond kKeptRecords. The text must parse as a record.
// Throws.
void KeepRecord(const std::string& ledger_folder, const std::string& record_text);

// Keeps the record file `record_path` (a set's record in the backup
// folder), then deletes it. The record goes even when it cannot be kept:
// returns why it could not ("" when it was).
std::string RetireRecord(const std::string& ledger_folder, const std::string& record_path);

// The records in the keep that parse, in no particular order.
std::vector<PieceSet> KeptRecords(const std::string& ledger_folder);

}  // namespace kestrune
