/*
 * Copies the encoded bytes of each certificate in the system ROOT store; a store that cannot be
 * opened yields an empty list.
 */
#include <windows.h>
// Needs what windows.h declares.
#include <wincrypt.h>

#include "platform/trust_store.h"

namespace kestrune {

std::vector<std::string> SystemRootCertificates() {
  std::vector<std::string> out;
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return out;
  const CERT_CONTEXT* cert = nullptr;
  // Passing the previous context back frees it, and the loop ends on null.
  while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
    out.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  }
  ::CertCloseStore(store, 0);
  return out;
}

}  // namespace kestrune
