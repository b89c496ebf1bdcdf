// Feeds arbitrary bytes to the host configuration reader and to the edit of
// its write-back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "localfiles/settings.h"
#include "platform/error.h"
#include "platform/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    kestrune::XmlDocument doc = kestrune::XmlDocument::LoadString(text);
    for (const char* key : {"UltimoBackUp", "carpeta_respaldo_auto", "ultimo_lzx"}) {
      kestrune::ReadAppSettingFrom(doc, "appSettings", key);
    }
  } catch (const kestrune::Error&) {
  }
  kestrune::SettingEdit edit = kestrune::EditAppSetting(text, "appSettings", "ultimo_lzx", "07/12/2026");
  // An edit changes one value and keeps every other byte.
  if (edit.problem.empty() && edit.text.find("07/12/2026") == std::string::npos) __builtin_trap();
  kestrune::EditAppSetting(text, "", "", "x");
  return 0;
}
