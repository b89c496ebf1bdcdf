// Finding the local files of a run: backup files ordered by the date in their
// names, archive volumes and parts, and deletion by mask.
#pragma once

#include <string>
#include <vector>

namespace kestrune {

// Full paths (folder, "/", file name) in a run's chosen order.
using FileList = std::vector<std::string>;

// The attribute that every search of the run admits (the archive bit):
// hidden files and folders are left out.
inline constexpr int kAttrArchive = 0x20;
inline constexpr int kAttrHidden = 0x02;
inline constexpr int kAttrSystem = 0x04;
inline constexpr int kAttrDirectory = 0x10;

// Clears `list` and fills it with the files of `folder` matching `mask`, in
// name order ignoring case; with `sort`, oldest first by the date in the
// name. Throws, when sorting, for a name that carries no valid date, naming
// the file and the names expected. A folder that does not exist gives an
// empty list. A name with a control character (a line break) is left out,
// since the ledger keeps one path a line; it goes to `skipped` when given.
void Buscar(const std::string& folder, const std::string& mask, bool sort, FileList& list,
            int attributes = kAttrArchive, FileList* skipped = nullptr);

struct BackupDate {
  int year = 0, month = 0, day = 0;
  auto operator<=>(const BackupDate&) const = default;
};

// The date that a backup file's name carries: the eight characters DDMMYYYY
// that start 13 characters before ".BAK" (or ".ZIP.BAK" when the name holds
// ".ZIP"), or the first eight characters when that suffix is missing or too
// early. Throws "'DD/MM/YYYY' no es una fecha válida" for anything else.
BackupDate BackupDateFromName(const std::string& file_name);

// -1, 0 or 1 as the date of path `a` is earlier than, equal to or later than `b`'s.
int CompareBackupDates(const std::string& a, const std::string& b);

// Deletes every entry of `folder` matching `mask`, hidden ones too; failures
// are ignored.
void DeleteFiles(const std::string& folder, const std::string& mask);

}  // namespace kestrune
