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

// The lines of one ledger block: "Fecha: " and the date and time in the
// regional default form, then one line per path.
std::vector<std::string> LedgerBlock(const LocalTime& now, const std::vector<std::string>& paths);

// Appends `block` to the ledger in `folder` in one write, flushed before it
// returns. A last line that a full disk or a kill cut short is ended first,
// so that the block starts on a line of its own. Throws.
void AppendLedgerBlock(const std::string& folder, const std::vector<std::string>& block);

// True when the ledger's text (in the system's code page) holds `block`
// whole: its lines, in order, as complete lines of their own.
bool LedgerHoldsBlock(const std::string& ledger_text, const std::vector<std::string>& block);

// The ledger's text in `folder`; empty when there is none. Throws when it
// exists but cannot be read.
std::string ReadLedger(const std::string& folder);

// True when a line of the ledger's text contains `path` (byte for byte). A
// last line without its line end was cut short and names nothing.
bool LedgerListsPath(const std::string& ledger_text, const std::string& path);

// True when a line of the ledger in `folder` contains `path` (byte for byte).
// False when there is no ledger; throws when it exists but cannot be read.
bool encuentra_archivo_subido(const std::string& folder, const std::string& path);

}  // namespace kestrune
