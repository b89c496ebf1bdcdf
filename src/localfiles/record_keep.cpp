/*
 * Keeps copies of set records in a folder inside the ledger folder, pruned to the kKeptRecords
 * highest backup numbers. KeepRecord checks and writes one record, then prunes. RetireRecord
 * passes it a record file from the backup folder and deletes that file whatever the outcome.
 * KeptRecords reads back each record in the keep that parses.
 */
#include "localfiles/record_keep.h"

#include <algorithm>
#include <optional>

#include "platform/error.h"
#include "platform/files.h"

namespace kestrune {

namespace {

int64_t BaseNumber(const std::string& base) {
  // Parses the base as a stub name to get its backup number; 0 when it does not parse.
  std::optional<PieceName> name = ParsePieceName(base + ".exe");
  return name ? name->number : 0;
}

}  // namespace

std::string RecordKeepFolder(const std::string& ledger_folder) {
  return files::JoinPath(ledger_folder, kRecordKeepName);
}

void KeepRecord(const std::string& ledger_folder, const std::string& record_text) {
  std::optional<PieceSet> set = ParseSetRecord(record_text);
  // A record from the bucket may have been written by anyone with the
  // shop's key: its base names a file here only when it is a plain name.
  if (!set || !files::IsPlainFileName(SetRecordName(set->base))) throw Error("not a set record");
  std::string folder = RecordKeepFolder(ledger_folder);
  // The folder is created on first use.
  if (!files::FolderExists(folder)) files::CreateFolders(folder);
  files::WriteFileWhole(files::JoinPath(folder, SetRecordName(set->base)), record_text);
  std::vector<std::pair<int64_t, std::string>> kept;
  for (const files::FolderEntry& e : files::ListFolder(folder, "*.set")) {
    // Only names that ParseRecordName accepts count; other files in the folder are left alone.
    if (std::optional<std::string> base = ParseRecordName(e.name); base && !e.is_folder)
      kept.push_back({BaseNumber(*base), e.name});
  }
  if (kept.size() <= kKeptRecords) return;
  // Pairs sort by backup number, then by name, so the lowest numbers come first.
  std::sort(kept.begin(), kept.end());
  // With 14 records and 12 kept, i runs over 0 and 1 and deletes the two lowest. The record just
  // written counts too, so one older than the twelve others is removed at once.
  for (size_t i = 0; i + kKeptRecords < kept.size(); ++i) {
    files::DeleteFileIgnoringErrors(files::JoinPath(folder, kept[i].second));
  }
}

std::string RetireRecord(const std::string& ledger_folder, const std::string& record_path) {
  std::string problem;
  try {
    KeepRecord(ledger_folder, files::ReadWholeFile(record_path));
  } catch (const std::exception& e) {
    problem = e.what();
  }
  // The delete follows the attempt to keep and runs whether or not keeping succeeded.
  files::DeleteFileIgnoringErrors(record_path);
  return problem;
}

std::vector<PieceSet> KeptRecords(const std::string& ledger_folder) {
  std::vector<PieceSet> out;
  std::string folder = RecordKeepFolder(ledger_folder);
  for (const files::FolderEntry& e : files::ListFolder(folder, "*.set")) {
    if (e.is_folder) continue;
    try {
      // Records that do not parse are skipped; a failed read throws and is absorbed below.
      if (std::optional<PieceSet> set =
              ParseSetRecord(files::ReadWholeFile(files::JoinPath(folder, e.name)))) {
        out.push_back(std::move(*set));
      }
    } catch (const std::exception&) {
      // An unreadable record costs only its comparison.
    }
  }
  return out;
}

}  // namespace kestrune
