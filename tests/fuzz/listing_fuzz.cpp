// Feeds arbitrary bytes to the listing reader and the rules applied to it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "catalogue/listing.h"
#include "platform/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  try {
    kestrune::ListingPage page = kestrune::ParseListing(body);
    for (const std::string& date : page.last_modified) {
      try {
        kestrune::LastCopyCaptionSuffix(kestrune::LastCopyDateText(date));
      } catch (const kestrune::Error&) {
      }
    }
    int64_t previous = kestrune::PreviousBackupNumber(page.keys);
    kestrune::KeysToPrune(page.keys, previous);
  } catch (const kestrune::Error&) {
  }
  return 0;
}
