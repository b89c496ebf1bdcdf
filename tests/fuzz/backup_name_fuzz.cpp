// Feeds arbitrary file names to the rule that reads a backup's date.
#include <cstddef>
#include <cstdint>
#include <string>

#include "localfiles/search.h"
#include "platform/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  try {
    kestrune::BackupDateFromName(name);
    kestrune::CompareBackupDates("/f/" + name, "/f/B_01012027_2300.BAK");
  } catch (const kestrune::Error&) {
  }
  return 0;
}
