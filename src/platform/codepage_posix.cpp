/*
 * Both directions copy the text as is, since the code page here is UTF-8.
 */
#include "platform/codepage.h"

namespace kestrune {

std::string ToSystemCodePage(std::string_view utf8) {
  return std::string(utf8);
}
std::string FromSystemCodePage(std::string_view bytes) {
  return std::string(bytes);
}

}  // namespace kestrune
