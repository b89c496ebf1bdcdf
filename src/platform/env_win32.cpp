/*
 * Supplies the Windows implementation of Env and the command-line reader. Now combines the local
 * clock with the time-zone state, turning the zone id into a ZoneState for OffsetFromBias.
 * ExecutableFolder asks for the module path in UTF-16 and converts its folder to UTF-8. The screen
 * width comes from the system metrics and the height from the work area, and arguments are read
 * from the process's own command line rather than from argv.
 */
#include <windows.h>
// Needs what windows.h declares.
#include <shellapi.h>

#include "platform/env.h"
#include "platform/win32_text.h"

namespace kestrune {

namespace {

// Any id other than standard or daylight, TIME_ZONE_ID_UNKNOWN included, maps to kUnknown.
ZoneState StateOf(DWORD zone_id) {
  switch (zone_id) {
    case TIME_ZONE_ID_STANDARD:
      return ZoneState::kStandard;
    case TIME_ZONE_ID_DAYLIGHT:
      return ZoneState::kDaylight;
    default:
      return ZoneState::kUnknown;
  }
}

std::string FolderOf(const std::wstring& path) {
  // Both separators count; a path with neither gives ".".
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? "." : win32::Utf8(path.substr(0, slash));
}

class Win32Env : public Env {
 public:
  LocalTime Now() override {
    SYSTEMTIME st;
    ::GetLocalTime(&st);
    TIME_ZONE_INFORMATION tz;
    DWORD zone = ::GetTimeZoneInformation(&tz);
    LocalTime t;
    t.year = st.wYear;
    t.month = st.wMonth;
    t.day = st.wDay;
    t.hour = st.wHour;
    t.minute = st.wMinute;
    t.second = st.wSecond;
    t.weekday = st.wDayOfWeek;
    // When the zone cannot be read, the offset is 0 and tz's contents are not used.
    t.utc_offset_minutes =
        zone == TIME_ZONE_ID_INVALID
            ? 0
            : OffsetFromBias(tz.Bias, tz.StandardBias, tz.DaylightBias, StateOf(zone));
    return t;
  }

  void SleepMs(int milliseconds) override { ::Sleep(static_cast<DWORD>(milliseconds)); }

  std::string ExecutableFolder() override {
    // 32768 wide characters covers the longest extended-length path, so the buffer is never grown.
    std::wstring path(32768, L'\0');
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return FolderOf(path);
  }

  std::string WorkingFolder() override { return "."; }

  ScreenSize Screen() override {
    RECT work{};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    // The width is the whole screen, but the height is only the work area, so a taskbar along the
    // bottom is left out.
    return ScreenSize{::GetSystemMetrics(SM_CXSCREEN), work.bottom - work.top};
  }

  bool WindowWithTitleExists(const std::string& title) override {
    return ::FindWindowA(nullptr, win32::ToAnsi(title).c_str()) != nullptr;
  }
};

}  // namespace

std::vector<std::string> CommandLineArguments(int, char**) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  // Index 0 is the program name and is skipped. If the parse fails, the list is empty. The argc
  // and argv parameters play no part.
  for (int i = 1; wide != nullptr && i < count; ++i) args.push_back(win32::Utf8(wide[i]));
  if (wide != nullptr) ::LocalFree(wide);
  return args;
}

std::unique_ptr<Env> MakeSystemEnv() {
  return std::make_unique<Win32Env>();
}

}  // namespace kestrune
