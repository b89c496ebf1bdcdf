/*
 * Lists the entries of a folder that match a mask, drops them by attribute and by control
 * characters, and can order them by the date in each name. BackupDateFromName finds eight
 * characters placed relative to ".BAK" or ".ZIP.BAK", inserts slashes and hands the "DD/MM/YYYY"
 * text to ParseShortDate. Buscar and CompareBackupDates both rely on it, so both throw on the same
 * names. DeleteFiles uses the same listing with no filtering.
 */
#include "localfiles/search.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/text.h"

namespace kestrune {

namespace {

// Reads "DD/MM/YYYY" as the regional short date does; nothing else passes.
bool ParseShortDate(const std::string& s, BackupDate& out) {
  // The text must have exactly ten characters, slashes at indexes 2 and 5 and digits everywhere
  // else, so "7/12/2026" and "07-12-2026" fail. IsValidDate then has the last word.
  if (s.size() != 10 || s[2] != '/' || s[5] != '/') return false;
  for (size_t i : {0, 1, 3, 4, 6, 7, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  out.day = std::stoi(s.substr(0, 2));
  out.month = std::stoi(s.substr(3, 2));
  out.year = std::stoi(s.substr(6, 4));
  return IsValidDate(out.year, out.month, out.day);
}

}  // namespace

void Buscar(const std::string& folder, const std::string& mask, bool sort, FileList& list,
            int attributes, FileList* skipped) {
  list.clear();
  if (skipped != nullptr) skipped->clear();
  for (const files::FolderEntry& e : files::ListFolder(folder, mask)) {
    // A flag missing from `attributes` drops entries with that property. With the default
    // kAttrArchive, hidden, system and folder entries are all dropped.
    if (e.is_hidden && !(attributes & kAttrHidden)) continue;
    if (e.is_system && !(attributes & kAttrSystem)) continue;
    if (e.is_folder && !(attributes & kAttrDirectory)) continue;
    // The cast makes bytes of 0x80 and above pass, so only bytes below 0x20 and DEL count as
    // control characters.
    bool control = std::any_of(e.name.begin(), e.name.end(),
                               [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
    if (control) {
      if (skipped != nullptr) skipped->push_back(files::JoinPath(folder, e.name));
      continue;
    }
    list.push_back(files::JoinPath(folder, e.name));
  }
  // A list of 0 or 1 entries is returned unsorted, so a lone file without a date in its name does
  // not throw.
  if (!sort || list.size() < 2) return;
  std::vector<std::pair<BackupDate, std::string>> keyed;
  for (const std::string& path : list) {
    // When a name throws, `list` keeps the unsorted paths that were already filled in.
    try {
      keyed.emplace_back(BackupDateFromName(files::BaseName(path)), path);
    } catch (const Error& e) {
      throw Error(std::string(e.what()) + " (el archivo '" + files::BaseName(path) +
                  "' no lleva su fecha DDMMAAAA donde se espera: 13 caracteres antes de .BAK, "
                  "como en Morvessa_07122026_2300.BAK, o al principio, como en 07122026_2300.bak)");
    }
  }
  // Only the date is compared, so files of the same day keep the listing's order.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < keyed.size(); ++i) list[i] = std::move(keyed[i].second);
}

BackupDate BackupDateFromName(const std::string& name) {
  // Positions are 1-based here, as the rule states them.
  std::string suffix = text::Contains(name, ".ZIP") ? ".ZIP.BAK" : ".BAK";
  size_t found = name.find(suffix);
  // In "Morvessa_07122026_2300.BAK", ".BAK" is at index 22, so p = 22 + 1 - 13 = 10, and index 9
  // gives "07122026". A missing suffix gives -13, and anything below 1 becomes 1.
  long long p = found == std::string::npos ? 0 - 13 : static_cast<long long>(found) + 1 - 13;
  if (p < 1) p = 1;
  std::string digits = name.substr(std::min(name.size(), static_cast<size_t>(p - 1)), 8);
  // Like the text insertion it mirrors, an insertion past the end appends.
  std::string date = digits;
  // A short name still gets its slashes: "0712" becomes "07/12/", which then fails the length test
  // and throws "'07/12/' no es una fecha válida".
  date.insert(std::min<size_t>(2, date.size()), "/");
  date.insert(std::min<size_t>(5, date.size()), "/");
  BackupDate out;
  if (!ParseShortDate(date, out)) throw Error("'" + date + "' no es una fecha válida");
  return out;
}

int CompareBackupDates(const std::string& a, const std::string& b) {
  BackupDate da = BackupDateFromName(files::BaseName(a));
  BackupDate db = BackupDateFromName(files::BaseName(b));
  // The defaulted <=> compares year, then month, then day, in the order the members are declared.
  return da < db ? -1 : (db < da ? 1 : 0);
}

// Unlike Buscar, nothing is left out for its attributes or control characters.
void DeleteFiles(const std::string& folder, const std::string& mask) {
  for (const files::FolderEntry& e : files::ListFolder(folder, mask)) {
    files::DeleteFileIgnoringErrors(files::JoinPath(folder, e.name));
  }
}

}  // namespace kestrune
