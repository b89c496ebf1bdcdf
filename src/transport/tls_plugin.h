// The TLS plug-in slot of a socket. Every socket owns one plug-in, made from
// the process-wide plug-in class when the socket is made: TSSLNone, which
// refuses TLS, until a TLS library has been made available.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace kestrune {

class TTCPBlockSocket;

enum class TSSLType { LT_all, LT_SSLv2, LT_SSLv3, LT_TLSv1, LT_TLSv1_1, LT_SSHv2 };

// What the connections of one client share across their handshakes, so
// that a run sets TLS up once: the plug-in's context (the trust store
// loaded once) and its last session (resumed where the service allows).
// Opaque outside the plug-in; shared between threads under its mutex.
struct TlsReuse {
  std::mutex mutex;
  std::string settings;           // what the context was made with
  std::shared_ptr<void> context;  // the plug-in's own
  std::string session_host;
  std::shared_ptr<void> session;
};

class TCustomSSL {
 public:
  explicit TCustomSSL(TTCPBlockSocket& socket) : socket_(socket) {}
  virtual ~TCustomSSL() = default;
  TCustomSSL(const TCustomSSL&) = delete;
  TCustomSSL& operator=(const TCustomSSL&) = delete;

  // Runs the client handshake on the socket's connected handle.
  virtual bool ClientHandshake() = 0;
  // Sends the close notification and releases the TLS objects.
  virtual bool CloseTls() = 0;
  virtual long TlsWrite(const char* data, size_t length) = 0;
  virtual long TlsRead(char* buffer, size_t capacity) = 0;
  // Decrypted bytes waiting inside the TLS connection.
  virtual size_t TlsPending() = 0;

  bool TlsActive() const { return tls_active_; }
  // Whether the last handshake resumed a session of an earlier connection.
  bool ResumedSession() const { return resumed_session_; }

  int LastErrorCode = 0;
  std::string LastErrorText;

  // Settings, used as they stand when the handshake starts.
  TSSLType SSLType = TSSLType::LT_all;
  std::string Ciphers = "DEFAULT";
  std::string SNIHost;
  // Verify the peer's chain against the system's trust store (and the PEM
  // certificates in CertCAFile) and the host name or address in VerifyHost
  // (SNIHost when empty) against its certificate.
  bool VerifyCert = false;
  std::string CertCAFile;
  std::string VerifyHost;
  // Bound on every wait of the handshake, a read or a write; -1: none.
  int TimeoutMs = -1;
  // Shared set-up of the client's connections; none: set up anew.
  std::shared_ptr<TlsReuse> Reuse;

 protected:
  TTCPBlockSocket& socket_;
  bool tls_active_ = false;
  bool resumed_session_ = false;
};

// The plug-in that refuses TLS: every operation fails with
// "SSL/TLS support is not compiled!".
class TSSLNone : public TCustomSSL {
 public:
  using TCustomSSL::TCustomSSL;
  bool ClientHandshake() override { return Refuse(), false; }
  bool CloseTls() override { return Refuse(), false; }
  long TlsWrite(const char*, size_t) override { return Refuse(), -1; }
  long TlsRead(char*, size_t) override { return Refuse(), -1; }
  size_t TlsPending() override { return Refuse(), 0; }

 private:
  void Refuse() {
    LastErrorCode = -1;
    LastErrorText = "SSL/TLS support is not compiled!";
  }
};

// The process-wide plug-in class: a function that makes the plug-in of a new socket.
using TlsPluginClass = std::unique_ptr<TCustomSSL> (*)(TTCPBlockSocket&);
void SetTlsPluginClass(TlsPluginClass make);
TlsPluginClass CurrentTlsPluginClass();

}  // namespace kestrune
