/*
 * Reads a typed line on Windows. On a console, echo is turned off, UTF-16 characters come one at a
 * time from ReadConsoleW, and they are converted to UTF-8 once the line ends. Any other input,
 * such as a pipe or file, is read byte by byte with ReadFile, and no mode is touched. On a console
 * the saved mode is restored whether the line ended or reading failed.
 */
#include <windows.h>

#include <cstdio>

#include "platform/console.h"
#include "platform/win32_text.h"

namespace kestrune::console {

bool InputIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

std::optional<std::string> ReadHiddenLine(const std::string& prompt) {
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  bool console = ::GetConsoleMode(in, &saved) != 0;
  std::string line;
  bool ended = false;
  if (console) {
    ::SetConsoleMode(in, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
    std::wstring wide;
    for (wchar_t c;;) {
      DWORD got = 0;
      if (!::ReadConsoleW(in, &c, 1, &got, nullptr) || got == 0) break;
      if (c == L'\n') {
        ended = true;
        break;
      }
      // Every carriage return is dropped, wherever it falls, so a CR LF line end leaves only the
      // text.
      if (c != L'\r') wide += c;
    }
    ::SetConsoleMode(in, saved);
    line = win32::Utf8(wide);
  } else {
    for (char c;;) {
      DWORD got = 0;
      if (!::ReadFile(in, &c, 1, &got, nullptr) || got == 0) break;
      if (c == '\n') {
        ended = true;
        break;
      }
      if (c != '\r') line += c;
    }
  }
  // A line end is written in every case, because with echo off the console shows nothing for the
  // Enter.
  std::fputs("\n", stderr);
  if (!ended && line.empty()) return std::nullopt;
  return line;
}

}  // namespace kestrune::console
