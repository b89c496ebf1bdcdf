// TLS over OpenSSL 3: the plug-in TSSLOpenSSL and the switch that makes it
// the plug-in of every socket created afterwards.
#pragma once

#include <string>

#include "transport/tls_plugin.h"

struct ssl_st;
struct ssl_ctx_st;

namespace kestrune {

class TSSLOpenSSL : public TCustomSSL {
 public:
  using TCustomSSL::TCustomSSL;
  ~TSSLOpenSSL() override;

  bool ClientHandshake() override;
  bool CloseTls() override;
  long TlsWrite(const char* data, size_t length) override;
  long TlsRead(char* buffer, size_t capacity) override;
  size_t TlsPending() override;

 private:
  // The context, shared through Reuse when one is set up already, and the
  // connection with its host check and any session to resume.
  bool PrepareContext();
  // A context made anew: the trust store (and CAFile) loaded.
  bool MakeContext();
  void ReleaseTlsObjects();
  void CaptureTlsError();
  // Waits for the handle as OpenSSL asks (2 read, 3 write); false on time-out.
  bool WaitFor(int want);

  ssl_ctx_st* context_ = nullptr;
  std::string host_;  // the name the connection was checked against
  ssl_st* connection_ = nullptr;
};

// Makes TSSLOpenSSL the plug-in of sockets created from now on. OpenSSL 3
// initialises itself and is thread-safe; this only checks that it can.
bool LoadTlsLibraries();
// Back to the plug-in that refuses TLS.
void UnloadTlsLibraries();

}  // namespace kestrune
