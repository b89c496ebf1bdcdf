/*
 * Always returns an empty list; nothing is read here.
 */
#include "platform/trust_store.h"

namespace kestrune {

std::vector<std::string> SystemRootCertificates() {
  return {};
}

}  // namespace kestrune
