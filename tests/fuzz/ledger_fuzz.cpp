// Feeds arbitrary bytes to the ledger lookup: the first line is the path
// looked up, the rest the ledger.
#include <cstddef>
#include <cstdint>
#include <string>

#include "localfiles/runlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t end = text.find('\n');
  std::string path = text.substr(0, end);
  std::string ledger = end == std::string::npos ? "" : text.substr(end + 1);
  kestrune::LedgerListsPath(ledger, path);
  return 0;
}
