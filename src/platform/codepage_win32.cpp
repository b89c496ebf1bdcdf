/*
 * Each direction hands the text to the win32 ToAnsi and FromAnsi helpers, unchanged otherwise.
 */
#include "platform/codepage.h"
#include "platform/win32_text.h"

namespace kestrune {

std::string ToSystemCodePage(std::string_view utf8) {
  return win32::ToAnsi(utf8);
}
std::string FromSystemCodePage(std::string_view bytes) {
  return win32::FromAnsi(bytes);
}

}  // namespace kestrune
