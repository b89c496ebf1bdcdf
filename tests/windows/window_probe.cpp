// A Windows helper of the tests, run under Wine beside the program:
//   window_probe hold TITLE SECONDS   shows a window with this title meanwhile
//   window_probe find CLASS [PREFIX]  describes the visible window of CLASS
//                                     (whose title starts with PREFIX)
//   window_probe write FILE SECONDS   holds FILE open for writing meanwhile,
//                                     writing nothing; prints "open" once it is
// "find" waits up to 20 s and prints "title=", "tool=", "topmost=", "rect="
// (left,top,width,height) and "label=" (the first static text that is not
// empty) lines in UTF-8; exit status 1 when no such window shows.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string Utf8(const std::wstring& w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::wstring Wide(const char* s) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s, -1, out.data(), n);
  out.resize(static_cast<size_t>(n > 0 ? n - 1 : 0));
  return out;
}

std::wstring TextOf(HWND w) {
  wchar_t buf[1024] = {};
  ::GetWindowTextW(w, buf, 1024);
  return buf;
}

int Hold(const wchar_t* title, int seconds) {
  HWND w = ::CreateWindowExW(0, L"STATIC", title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 300,
                             100, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  if (w == nullptr) return 1;
  DWORD end = ::GetTickCount() + static_cast<DWORD>(seconds) * 1000;
  while (::GetTickCount() < end) {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
    ::Sleep(20);
  }
  ::DestroyWindow(w);
  return 0;
}

std::wstring LabelOf(HWND w) {
  for (HWND child = ::FindWindowExW(w, nullptr, L"STATIC", nullptr); child != nullptr;
       child = ::FindWindowExW(w, child, L"STATIC", nullptr)) {
    std::wstring text = TextOf(child);
    if (!text.empty()) return text;
  }
  return L"";
}

int Find(const wchar_t* window_class, const std::wstring& prefix) {
  for (int i = 0; i < 400; ++i) {
    HWND w = ::FindWindowW(window_class, nullptr);
    if (w != nullptr && ::IsWindowVisible(w) && TextOf(w).rfind(prefix, 0) == 0) {
      LONG_PTR ex = ::GetWindowLongPtrW(w, GWL_EXSTYLE);
      RECT r{};
      ::GetWindowRect(w, &r);
      std::printf("title=%s\ntool=%d\ntopmost=%d\nrect=%ld,%ld,%ld,%ld\nlabel=%s\n",
                  Utf8(TextOf(w)).c_str(), (ex & WS_EX_TOOLWINDOW) ? 1 : 0,
                  (ex & WS_EX_TOPMOST) ? 1 : 0, r.left, r.top, r.right - r.left, r.bottom - r.top,
                  Utf8(LabelOf(w)).c_str());
      return 0;
    }
    ::Sleep(50);
  }
  return 1;
}

int Write(const wchar_t* path, int seconds) {
  HANDLE h = ::CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  std::printf("open\n");
  std::fflush(stdout);
  ::Sleep(static_cast<DWORD>(seconds) * 1000);
  ::CloseHandle(h);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "hold" && argc == 4) return Hold(Wide(argv[2]).c_str(), std::atoi(argv[3]));
  if (verb == "write" && argc == 4) return Write(Wide(argv[2]).c_str(), std::atoi(argv[3]));
  if (verb == "find" && (argc == 3 || argc == 4)) {
    return Find(Wide(argv[2]).c_str(), argc == 4 ? Wide(argv[3]) : L"");
  }
  std::fprintf(
      stderr,
      "usage: window_probe hold TITLE SECONDS | find CLASS [PREFIX] | write FILE SECONDS\n");
  return 2;
}
