// The certificates of the authorities that the system itself trusts, for a
// TLS library that does not read the system's store by itself.
#pragma once

#include <string>
#include <vector>

namespace kestrune {

// DER-encoded certificates of the Windows "ROOT" store. Empty on POSIX
// systems, where OpenSSL's default locations are the system's store.
std::vector<std::string> SystemRootCertificates();

}  // namespace kestrune
