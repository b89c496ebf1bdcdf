#include "localfiles/runlog.h"

#include "platform/codepage.h"
#include "platform/text.h"

namespace kestrune {

RunLog::RunLog(const std::string& folder) : file_(files::JoinPath(folder, kRunLogName)) {}

std::string RunLogLine(const LocalTime& now, const std::string& message) {
  return FormatLogTimestamp(now) + " " + message + "\r\n";
}

void RunLog::WriteLine(const LocalTime& now, const std::string& message) {
  file_.Write(ToSystemCodePage(RunLogLine(now, message)));
}

void AppendLedgerBlock(const std::string& folder, const LocalTime& now,
                       const std::vector<std::string>& paths) {
  std::string block = "Fecha: " + FormatDefaultDateTime(now) + "\r\n";
  for (const std::string& p : paths) block += p + "\r\n";
  // One write, flushed before the caller goes on: the block names files
  // whose pieces are on stable storage already, and never the other way round.
  files::AppendFile ledger(files::JoinPath(folder, kLedgerName));
  ledger.Write(ToSystemCodePage(block));
  ledger.Sync();
}

bool LedgerListsPath(const std::string& ledger_text, const std::string& path) {
  for (const std::string& line : text::SplitLines(ledger_text)) {
    if (text::Contains(line, path)) return true;
  }
  return false;
}

bool encuentra_archivo_subido(const std::string& folder, const std::string& path) {
  std::string ledger = files::JoinPath(folder, kLedgerName);
  if (!files::FileExists(ledger)) return false;
  return LedgerListsPath(files::ReadWholeFile(ledger), ToSystemCodePage(path));
}

}  // namespace kestrune
