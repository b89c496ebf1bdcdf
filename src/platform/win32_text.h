// UTF-8 <-> UTF-16 and the ANSI code page, for the Win32 implementations only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace kestrune::win32 {

std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);
// The system's ANSI code page (Windows-1252 on the target systems); characters
// it lacks become "?".
std::string ToAnsi(std::string_view utf8);
std::string FromAnsi(std::string_view ansi);
// The system's message text of an error code, without the final line end.
std::string SystemMessage(DWORD code);

}  // namespace kestrune::win32
