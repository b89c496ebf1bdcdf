// The run log ("logcustovel.log") and the ledger of local backup files that a
// packing step has taken ("archivos_subidos.log"), both in the executable's
// folder, both only ever appended to, lines ended by CR LF, written in the
// system's code page.
#pragma once

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"

namespace kestrune {

inline constexpr char kRunLogName[] = "logcustovel.log";
inline constexpr char kLedgerName[] = "archivos_subidos.log";

// The run log, open for the whole run.
class RunLog {
 public:
  // Opens the log in `folder` for appending, creating it when missing. Throws.
  explicit RunLog(const std::string& folder);
  // Writes "dd/mm/yyyy hh:MM:ss " + message + CR LF. Throws on failure.
  void WriteLine(const LocalTime& now, const std::string& message);

 private:
  files::AppendFile file_;
};

// The line of the run log for a message written at `now`.
std::string RunLogLine(const LocalTime& now, const std::string& message);

// Appends one block to the ledger in `folder`: "Fecha: " and the date and
// time in the regional default form, then one line per path. Throws.
void AppendLedgerBlock(const std::string& folder, const LocalTime& now,
                       const std::vector<std::string>& paths);

// True when a line of the ledger's text contains `path` (byte for byte).
bool LedgerListsPath(const std::string& ledger_text, const std::string& path);

// True when a line of the ledger in `folder` contains `path` (byte for byte).
// False when there is no ledger; throws when it exists but cannot be read.
bool encuentra_archivo_subido(const std::string& folder, const std::string& path);

}  // namespace kestrune
