// Feeds arbitrary bytes to the settings file reader and what reads its values.
#include <cstddef>
#include <cstdint>
#include <string>

#include "localfiles/settings.h"
#include "platform/error.h"
#include "platform/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  kestrune::IniFile ini = kestrune::IniFile::Parse(text);
  kestrune::ParseProfileInteger(ini.ReadString("Setup", "TamañoParte", ""));
  kestrune::ParseProfileInteger(text);
  try {
    kestrune::ReadProgramSettings(ini);
  } catch (const kestrune::Error&) {
  }
  try {
    kestrune::DecodeCredential(text);
  } catch (const kestrune::Error&) {
  }
  return 0;
}
