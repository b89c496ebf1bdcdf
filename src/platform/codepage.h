// The system's single-byte code page, in which the run log, the ledger and
// the host configuration's rewritten line are written: Windows-1252 on the
// target Windows systems; on POSIX systems the locale's UTF-8, so both
// functions return the text as it is.
#pragma once

#include <string>
#include <string_view>

namespace kestrune {

// Characters the code page lacks become "?".
std::string ToSystemCodePage(std::string_view utf8);
std::string FromSystemCodePage(std::string_view bytes);

}  // namespace kestrune
