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
    std::vector<std::string> keys;
    for (const kestrune::ListedObject& o : page.objects) {
      keys.push_back(o.key);
      // A bad date is caught per object, so the loop still reaches every later object and the
      // caption rules run on each of them.
      try {
        kestrune::LastCopyCaptionSuffix(kestrune::LastCopyDateText(o.last_modified));
      } catch (const kestrune::Error&) {
      }
    }
    // The number taken from the keys goes straight into the pruning rule, so both rules see the
    // same fuzzed key set.
    int64_t previous = kestrune::PreviousBackupNumber(keys);
    kestrune::KeysToPrune(keys, previous, page.objects, "ABCDE/", 52428800);
  } catch (const kestrune::Error&) {
  }
  return 0;
}
