/*
 * Converts between UTF-8, UTF-16 and the ANSI code page through the Win32 conversion calls, and
 * formats system error texts. ANSI conversions pass through UTF-16. Each conversion first asks for
 * the needed length, then converts into a buffer of exactly that size.
 */
#include "platform/win32_text.h"

#include "platform/text.h"

namespace kestrune {

namespace win32 {

namespace {

std::wstring ToWide(UINT code_page, std::string_view s) {
  // Returns early because the conversion call fails on a zero length.
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(code_page, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(code_page, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string FromWide(UINT code_page, std::wstring_view w) {
  if (w.empty()) return {};
  // No "best fit" look-alikes ("O" for "Ω"): a lost character shows as "?".
  DWORD flags = code_page == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  int n = ::WideCharToMultiByte(code_page, flags, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(code_page, flags, w.data(), static_cast<int>(w.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

}  // namespace

std::wstring Wide(std::string_view utf8) {
  return ToWide(CP_UTF8, utf8);
}
std::string Utf8(std::wstring_view wide) {
  return FromWide(CP_UTF8, wide);
}
std::string ToAnsi(std::string_view utf8) {
  return FromWide(CP_ACP, Wide(utf8));
}
std::string FromAnsi(std::string_view ansi) {
  return Utf8(ToWide(CP_ACP, ansi));
}

std::string SystemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // A code without a system text falls back to its number.
  if (n == 0 || buffer == nullptr) return "system error " + std::to_string(code);
  std::string out = Utf8(std::wstring_view(buffer, n));
  ::LocalFree(buffer);
  // System texts end in a line end, which TrimRight removes.
  return text::TrimRight(out);
}

}  // namespace win32

}  // namespace kestrune
