// TLS over OpenSSL 3: the plug-in TSSLOpenSSL and the switch that makes it
// the plug-in of every socket created afterwards.
#pragma once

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
  bool PrepareContext();
  void ReleaseTlsObjects();
  void CaptureTlsError();
  // Waits for the handle as OpenSSL asks (2 read, 3 write); false on time-out.
  bool WaitFor(int want);

  ssl_ctx_st* context_ = nullptr;
  ssl_st* connection_ = nullptr;
};

// Makes TSSLOpenSSL the plug-in of sockets created from now on. OpenSSL 3
// initialises itself and is thread-safe; this only checks that it can.
bool LoadTlsLibraries();
// Back to the plug-in that refuses TLS.
void UnloadTlsLibraries();

}  // namespace kestrune
