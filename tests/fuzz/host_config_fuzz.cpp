// Feeds arbitrary bytes to the host configuration reader and to the line
// rewrite of its write-back.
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
  kestrune::RewriteSettingLines(text, "ultimo_lzx", "07/12/2026");
  kestrune::RewriteSettingLines(text, "", "x");
  return 0;
}
