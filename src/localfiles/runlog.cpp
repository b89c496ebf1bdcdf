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

std::vector<std::string> LedgerBlock(const LocalTime& now, const std::vector<std::string>& paths) {
  std::vector<std::string> block = {"Fecha: " + FormatDefaultDateTime(now)};
  block.insert(block.end(), paths.begin(), paths.end());
  return block;
}

namespace {

std::string BlockText(const std::vector<std::string>& block) {
  std::string text;
  for (const std::string& line : block) text += line + "\r\n";
  return ToSystemCodePage(text);
}

// Whether the file at `path` is empty or ends with a line end.
bool EndsOnALineEnd(const std::string& path) {
  if (!files::FileExists(path)) return true;
  files::InputFile file(path);
  uint64_t size = file.Size();
  if (size == 0) return true;
  file.Seek(size - 1);
  char last = 0;
  return file.Read(&last, 1) == 1 && last == '\n';
}

}  // namespace

void AppendLedgerBlock(const std::string& folder, const std::vector<std::string>& block) {
  std::string path = files::JoinPath(folder, kLedgerName);
  std::string text = BlockText(block);
  // A block cut short by a full disk or a kill ends without its line end;
  // the cut line is ended here, so the new block is not glued onto it.
  if (!EndsOnALineEnd(path)) text = "\r\n" + text;
  // One write, flushed before the caller goes on: the block names files
  // whose pieces are on stable storage already, and never the other way round.
  files::AppendFile ledger(path);
  ledger.Write(text);
  ledger.Sync();
}

bool LedgerHoldsBlock(const std::string& ledger_text, const std::vector<std::string>& block) {
  std::string wanted = BlockText(block);
  for (size_t at = ledger_text.find(wanted); at != std::string::npos;
       at = ledger_text.find(wanted, at + 1)) {
    if (at == 0 || ledger_text[at - 1] == '\n') return true;
  }
  return false;
}

std::string ReadLedger(const std::string& folder) {
  std::string ledger = files::JoinPath(folder, kLedgerName);
  return files::FileExists(ledger) ? files::ReadWholeFile(ledger) : std::string();
}

bool LedgerListsPath(const std::string& ledger_text, const std::string& path) {
  size_t whole = ledger_text.rfind('\n');
  if (whole == std::string::npos) return false;
  for (const std::string& line :
       text::SplitLines(std::string_view(ledger_text).substr(0, whole + 1))) {
    if (text::Contains(line, path)) return true;
  }
  return false;
}

bool encuentra_archivo_subido(const std::string& folder, const std::string& path) {
  return LedgerListsPath(ReadLedger(folder), ToSystemCodePage(path));
}

}  // namespace kestrune
