/*
 * Implements the socket calls of net.h over Windows Sockets, whose error numbers the layer above
 * uses as they are, so TranslateSystemError returns its input and failures come from
 * WSAGetLastError or getaddrinfo directly. Startup must succeed before any other call here. The
 * calls mirror the POSIX code with Windows calls: select instead of poll, ioctlsocket instead of
 * fcntl and ioctl. StreamPair builds its pair from a loopback listener through this file's own
 * Resolve, Bind, LocalEndpoint and Connect.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/net.h"

namespace kestrune::net {

namespace {

constexpr size_t kMaxPending = 65536;

// The error is kept per thread and must be read before another socket call on the same thread.
int LastError() {
  return ::WSAGetLastError();
}

// Handle holds the SOCKET value unchanged as a uintptr_t.
SOCKET S(Handle h) {
  return static_cast<SOCKET>(h);
}

int ToSystemFamily(Family f) {
  return f == Family::kIPv4 ? AF_INET : f == Family::kIPv6 ? AF_INET6 : AF_UNSPEC;
}

// Keeps only the first address; none, or one longer than the 128-byte storage, fails with
// WSANO_DATA.
int Copy(const addrinfo* result, Endpoint& out) {
  if (result == nullptr || result->ai_addrlen > out.storage.size()) return WSANO_DATA;
  std::memcpy(out.storage.data(), result->ai_addr, result->ai_addrlen);
  out.length = static_cast<unsigned>(result->ai_addrlen);
  out.family = result->ai_family == AF_INET6 ? Family::kIPv6 : Family::kIPv4;
  out.valid = true;
  return 0;
}

int LookUp(const char* host, const std::string& port, int family, int flags, Endpoint& out) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // AI_PASSIVE with a null host gives the wildcard for Bind; 0 with a null host gives the
  // loopback.
  hints.ai_flags = flags;
  addrinfo* result = nullptr;
  // Windows' resolver reports its failures as Windows Sockets numbers already.
  int rc = ::getaddrinfo(host, port.c_str(), &hints, &result);
  if (rc != 0) return rc;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(result, ::freeaddrinfo);
  return Copy(result, out);
}

// Waits with select, which Windows offers for every socket.
int WaitForEvent(Handle h, bool write, int timeout_ms, bool& ready) {
  ready = false;
  fd_set set, errors;
  FD_ZERO(&set);
  FD_ZERO(&errors);
  FD_SET(S(h), &set);
  // The error set catches a connect that failed; the socket showing in either set makes `ready`
  // true.
  FD_SET(S(h), &errors);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  // Windows ignores the first argument of select; a negative timeout passes null, which waits
  // without limit.
  int rc = ::select(0, write ? nullptr : &set, write ? &set : nullptr, &errors,
                    timeout_ms < 0 ? nullptr : &tv);
  if (rc == SOCKET_ERROR) return LastError();
  ready = rc > 0;
  return 0;
}

}  // namespace

int Startup() {
  WSADATA data;
  int rc = ::WSAStartup(MAKEWORD(2, 2), &data);
  if (rc != 0) return rc;
  // A library that cannot give version 2.2 is released again, balancing the successful WSAStartup.
  if (data.wVersion != MAKEWORD(2, 2)) {
    ::WSACleanup();
    return WSAVERNOTSUPPORTED;
  }
  return 0;
}

int TranslateSystemError(int e) {
  return e;
}

int Resolve(const std::string& host, const std::string& port, Family family, bool prefer_ipv4,
            Endpoint& out) {
  out = Endpoint{};
  if (host == "0.0.0.0") return LookUp(nullptr, port, AF_INET, AI_PASSIVE, out);
  if (host == "::0") return LookUp(nullptr, port, AF_INET6, AI_PASSIVE, out);
  if (host == "127.0.0.1") return LookUp(nullptr, port, AF_INET, 0, out);
  if (host == "::1") return LookUp(nullptr, port, AF_INET6, 0, out);
  if (family == Family::kAny && prefer_ipv4) {
    if (LookUp(host.c_str(), port, AF_INET, 0, out) == 0) return 0;
    return LookUp(host.c_str(), port, AF_INET6, 0, out);
  }
  return LookUp(host.c_str(), port, ToSystemFamily(family), 0, out);
}

int CreateTcpSocket(Family family, Handle& handle) {
  // WSA_FLAG_NO_HANDLE_INHERIT keeps the socket out of child processes, even one started with
  // inheritable handles.
  SOCKET s = ::WSASocketW(family == Family::kIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP,
                          nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    handle = kNoHandle;
    return LastError();
  }
  handle = static_cast<Handle>(s);
  return 0;
}

int Connect(Handle h, const Endpoint& e) {
  return ::connect(S(h), reinterpret_cast<const sockaddr*>(e.storage.data()),
                   static_cast<int>(e.length)) == 0
             ? 0
             : LastError();
}

int Bind(Handle h, const Endpoint& e) {
  return ::bind(S(h), reinterpret_cast<const sockaddr*>(e.storage.data()),
                static_cast<int>(e.length)) == 0
             ? 0
             : LastError();
}

int LocalEndpoint(Handle h, Endpoint& out) {
  int len = static_cast<int>(out.storage.size());
  if (::getsockname(S(h), reinterpret_cast<sockaddr*>(out.storage.data()), &len) != 0) {
    return LastError();
  }
  out.length = static_cast<unsigned>(len);
  out.valid = true;
  return 0;
}

long Send(Handle h, const char* data, size_t length, int& error) {
  // The length is clamped to 1 << 30 so the cast to int cannot overflow: a larger buffer moves at
  // most 1073741824 bytes per call. Windows raises no SIGPIPE, so no flag is needed.
  int n = ::send(S(h), data, static_cast<int>(std::min<size_t>(length, 1u << 30)), 0);
  error = n == SOCKET_ERROR ? LastError() : 0;
  return n == SOCKET_ERROR ? -1 : n;
}

long Receive(Handle h, char* buffer, size_t capacity, int& error) {
  int n = ::recv(S(h), buffer, static_cast<int>(std::min<size_t>(capacity, 1u << 30)), 0);
  error = n == SOCKET_ERROR ? LastError() : 0;
  return n == SOCKET_ERROR ? -1 : n;
}

size_t PendingBytes(Handle h) {
  u_long n = 0;
  if (::ioctlsocket(S(h), FIONREAD, &n) != 0) return 0;
  return std::min(static_cast<size_t>(n), kMaxPending);
}

int WaitReadable(Handle h, int timeout_ms, bool& readable) {
  return WaitForEvent(h, false, timeout_ms, readable);
}

int WaitWritable(Handle h, int timeout_ms, bool& writable) {
  return WaitForEvent(h, true, timeout_ms, writable);
}

void SetNonBlocking(Handle h, bool non_blocking) {
  u_long mode = non_blocking ? 1 : 0;
  ::ioctlsocket(S(h), FIONBIO, &mode);
}

void SetNoDelay(Handle h) {
  BOOL one = TRUE;
  ::setsockopt(S(h), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void SetSendTimeout(Handle h, int timeout_ms) {
  // Windows takes the send time-out as a DWORD count of milliseconds, not a timeval.
  DWORD ms = static_cast<DWORD>(timeout_ms);
  ::setsockopt(S(h), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

void ShutdownSend(Handle h) {
  ::shutdown(S(h), SD_SEND);
}

void ShutdownBoth(Handle h) {
  ::shutdown(S(h), SD_BOTH);
  // A shutdown alone does not end a receive that is already waiting on
  // Windows; cancelling the socket's pending calls does.
  ::CancelIoEx(reinterpret_cast<HANDLE>(S(h)), nullptr);
}

void Close(Handle h) {
  ::closesocket(S(h));
}

// Windows has no socketpair: a connection over the loopback stands in.
int StreamPair(Handle& a, Handle& b) {
  Handle listener = kNoHandle;
  int rc = CreateTcpSocket(Family::kIPv4, listener);
  if (rc != 0) return rc;
  Endpoint loopback;
  // Port 0 lets the system choose a free port, which LocalEndpoint then reads back into `bound`.
  rc = Resolve("127.0.0.1", "0", Family::kIPv4, true, loopback);
  if (rc == 0) rc = Bind(listener, loopback);
  if (rc == 0 && ::listen(S(listener), 1) != 0) rc = LastError();
  Endpoint bound;
  if (rc == 0) rc = LocalEndpoint(listener, bound);
  if (rc == 0) rc = CreateTcpSocket(Family::kIPv4, a);
  // The blocking connect completes against the listen queue, so the accept below finds the
  // connection already waiting.
  if (rc == 0) rc = Connect(a, bound);
  if (rc == 0) {
    SOCKET accepted = ::accept(S(listener), nullptr, nullptr);
    if (accepted == INVALID_SOCKET)
      rc = LastError();
    else
      b = static_cast<Handle>(accepted);
  }
  // The listener is closed on every path; only the pair stays open.
  Close(listener);
  // On failure a created `a` is closed again; `b` is set only after a successful accept.
  if (rc != 0 && a != kNoHandle) {
    Close(a);
    a = kNoHandle;
  }
  return rc;
}

}  // namespace kestrune::net
