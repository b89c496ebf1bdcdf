#include "transport/tls_openssl.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

#include "platform/net.h"
#include "platform/signals.h"
#include "platform/trust_store.h"
#include "transport/tcp_socket.h"

namespace kestrune {

namespace {

std::unique_ptr<TCustomSSL> MakeOpenSsl(TTCPBlockSocket& socket) {
  return std::make_unique<TSSLOpenSSL>(socket);
}

std::unique_ptr<TCustomSSL> MakeNone(TTCPBlockSocket& socket) {
  return std::make_unique<TSSLNone>(socket);
}

}  // namespace

bool LoadTlsLibraries() {
  if (OPENSSL_init_ssl(0, nullptr) != 1) return false;
  // OpenSSL writes to the socket without MSG_NOSIGNAL: a peer that went away
  // must end the write with an error, not end the program.
  IgnoreBrokenPipeSignal();
  SetTlsPluginClass(&MakeOpenSsl);
  return true;
}

void UnloadTlsLibraries() { SetTlsPluginClass(&MakeNone); }

TSSLOpenSSL::~TSSLOpenSSL() { ReleaseTlsObjects(); }

void TSSLOpenSSL::CaptureTlsError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  LastErrorCode = static_cast<int>(code & 0x7fffffff);
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    LastErrorText = text;
  }
}

namespace {

// Where OpenSSL does not read the system's store itself (Windows), its
// certificates join the default locations. One that does not parse is skipped.
void AddSystemRootCertificates(SSL_CTX* context) {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  for (const std::string& der : SystemRootCertificates()) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) continue;
    X509_STORE_add_cert(store, cert);  // a duplicate is refused harmlessly
    X509_free(cert);
  }
  ERR_clear_error();
}

}  // namespace

bool TSSLOpenSSL::PrepareContext() {
  LastErrorCode = 0;
  LastErrorText.clear();
  if (SSLType != TSSLType::LT_all) return false;  // only the negotiating method exists now
  std::string settings = Ciphers + "|" + (VerifyCert ? "verify" : "") + "|" + CertCAFile;
  if (Reuse) {
    std::lock_guard<std::mutex> lock(Reuse->mutex);
    if (Reuse->context && Reuse->settings == settings) {
      context_ = static_cast<SSL_CTX*>(Reuse->context.get());
      SSL_CTX_up_ref(context_);
    }
  }
  if (context_ == nullptr && !MakeContext()) return false;
  if (Reuse) {
    std::lock_guard<std::mutex> lock(Reuse->mutex);
    if (Reuse->context.get() != context_) {
      SSL_CTX_up_ref(context_);
      Reuse->context = std::shared_ptr<void>(context_, [](void* c) { SSL_CTX_free(static_cast<SSL_CTX*>(c)); });
      Reuse->settings = settings;
      Reuse->session.reset();
    }
  }
  ERR_clear_error();
  connection_ = SSL_new(context_);
  if (connection_ == nullptr) {
    CaptureTlsError();
    return false;
  }
  const std::string& host = VerifyHost.empty() ? SNIHost : VerifyHost;
  host_ = host;
  if (VerifyCert) {
    X509_VERIFY_PARAM* param = SSL_get0_param(connection_);
    // An address is checked against the certificate's addresses, a name
    // against its names.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set1_host(connection_, host.c_str()) != 1) {
        CaptureTlsError();
        return false;
      }
    }
  }
  if (Reuse) {
    std::lock_guard<std::mutex> lock(Reuse->mutex);
    if (Reuse->session && Reuse->session_host == host) {
      SSL_set_session(connection_, static_cast<SSL_SESSION*>(Reuse->session.get()));
    }
  }
  return true;
}

bool TSSLOpenSSL::MakeContext() {
  context_ = SSL_CTX_new(TLS_client_method());
  if (context_ == nullptr) {
    CaptureTlsError();
    return false;
  }
  SSL_CTX_set_cipher_list(context_, Ciphers.c_str());
  if (VerifyCert) {
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(context_) != 1) {
      CaptureTlsError();
      return false;
    }
    AddSystemRootCertificates(context_);
    if (!CertCAFile.empty() &&
        SSL_CTX_load_verify_locations(context_, CertCAFile.c_str(), nullptr) != 1) {
      CaptureTlsError();
      LastErrorText = "cannot load the CA certificates of '" + CertCAFile + "': " + LastErrorText;
      if (LastErrorCode == 0) LastErrorCode = -1;
      return false;
    }
  } else {
    SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
  }
  // Sessions are kept by the client itself (TlsReuse), one a host.
  SSL_CTX_set_session_cache_mode(context_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  return true;
}

void TSSLOpenSSL::ReleaseTlsObjects() {
  if (connection_ != nullptr && socket_.HasHandle()) net::SetNonBlocking(socket_.Handle(), false);
  if (connection_ != nullptr) SSL_free(connection_);
  connection_ = nullptr;
  if (context_ != nullptr) SSL_CTX_free(context_);
  context_ = nullptr;
  tls_active_ = false;
}

bool TSSLOpenSSL::WaitFor(int want) {
  net::Handle h = socket_.Handle();
  bool ready = false;
  if (want == SSL_ERROR_WANT_READ) {
    return net::WaitReadable(h, TimeoutMs, ready) == 0 && ready;
  }
  return net::WaitWritable(h, TimeoutMs, ready) == 0 && ready;
}

bool TSSLOpenSSL::ClientHandshake() {
  if (!socket_.HasHandle()) return false;
  ReleaseTlsObjects();
  if (!PrepareContext()) {
    ReleaseTlsObjects();
    return false;
  }
  // While TLS carries the traffic, every wait happens here, on the handle,
  // so that a silent server cannot hold a call past the client's time-out.
  net::SetNonBlocking(socket_.Handle(), true);
  bool ok = SSL_set_fd(connection_, static_cast<int>(socket_.Handle())) == 1;
  if (!ok) CaptureTlsError();
  if (ok && !SNIHost.empty()) SSL_set_tlsext_host_name(connection_, SNIHost.c_str());
  while (ok) {
    int rc = SSL_connect(connection_);
    if (rc == 1) break;
    int error = SSL_get_error(connection_, rc);
    if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && WaitFor(error)) continue;
    CaptureTlsError();
    long verify = SSL_get_verify_result(connection_);
    if (verify != X509_V_OK) {
      LastErrorText += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
    } else if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      LastErrorText = "TLS handshake timed out";
    }
    if (LastErrorCode == 0) LastErrorCode = -1;
    ok = false;
  }
  if (!ok) {
    ReleaseTlsObjects();
    return false;
  }
  tls_active_ = true;
  resumed_session_ = SSL_session_reused(connection_) == 1;
  return true;
}

long TSSLOpenSSL::TlsWrite(const char* data, size_t length) {
  LastErrorCode = 0;
  LastErrorText.clear();
  for (;;) {
    int rc = SSL_write(connection_, data, static_cast<int>(length));
    int error = SSL_get_error(connection_, rc);
    if (error == SSL_ERROR_NONE) return rc;
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && WaitFor(error)) continue;
    CaptureTlsError();
    if (LastErrorCode == 0) LastErrorCode = error;
    return rc > 0 ? rc : -1;
  }
}

long TSSLOpenSSL::TlsRead(char* buffer, size_t capacity) {
  LastErrorCode = 0;
  LastErrorText.clear();
  for (;;) {
    int rc = SSL_read(connection_, buffer, static_cast<int>(capacity));
    int error = SSL_get_error(connection_, rc);
    if (error == SSL_ERROR_NONE) return rc;
    if (error == SSL_ERROR_ZERO_RETURN) return 0;  // the peer's close notification
    if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && WaitFor(error)) continue;
    CaptureTlsError();
    if (LastErrorCode == 0) LastErrorCode = error;
    return -1;
  }
}

size_t TSSLOpenSSL::TlsPending() {
  return connection_ == nullptr ? 0 : static_cast<size_t>(SSL_pending(connection_));
}

bool TSSLOpenSSL::CloseTls() {
  if (connection_ != nullptr && Reuse) {
    // By now the service has sent its session tickets (TLS 1.3 sends them
    // after the handshake): the next connection may resume this session.
    // A TLS 1.3 ticket serves once: a resumed connection leaves a session
    // to resume only when the service sent a fresh ticket on it.
    SSL_SESSION* session = SSL_get1_session(connection_);
    std::lock_guard<std::mutex> lock(Reuse->mutex);
    if (session != nullptr && SSL_SESSION_is_resumable(session)) {
      Reuse->session_host = host_;
      Reuse->session = std::shared_ptr<void>(session, [](void* s) { SSL_SESSION_free(static_cast<SSL_SESSION*>(s)); });
    } else {
      if (session != nullptr) SSL_SESSION_free(session);
      Reuse->session.reset();
    }
  }
  if (connection_ != nullptr) SSL_shutdown(connection_);
  ReleaseTlsObjects();
  return true;
}

}  // namespace kestrune
