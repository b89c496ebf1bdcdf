#include <windows.h>

#include "platform/event_log.h"
#include "platform/win32_text.h"

namespace kestrune::event_log {

bool Report(Level level, const std::string& text) {
  HANDLE source = ::RegisterEventSourceW(nullptr, win32::Wide(kSourceName).c_str());
  if (source == nullptr) return false;
  std::wstring message = win32::Wide(text);
  LPCWSTR strings[1] = {message.c_str()};
  // Event 1: a run that ended well; 2: one that did not. The source has no
  // message file of its own, so the text travels as the entry's one string.
  bool error = level == Level::kError;
  BOOL done = ::ReportEventW(
      source, static_cast<WORD>(error ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE), 0,
      error ? 2 : 1, nullptr, 1, 0, strings, nullptr);
  ::DeregisterEventSource(source);
  return done != FALSE;
}

}  // namespace kestrune::event_log
