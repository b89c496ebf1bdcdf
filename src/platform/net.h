// Raw TCP network calls. Every failure is reported as a Windows Sockets error
// number (10054 for a connection reset, 11001 for an unknown host, ...), the
// vocabulary of the socket layer above.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrune::net {

#ifdef _WIN32
using Handle = uintptr_t;  // a SOCKET
inline constexpr Handle kNoHandle = ~static_cast<uintptr_t>(0);
#else
using Handle = int;
inline constexpr Handle kNoHandle = -1;
#endif

// Loads and starts the system's socket library (Windows Sockets 2.2); call
// once before the first socket. Returns 0 or the error number.
int Startup();

enum class Family { kAny, kIPv4, kIPv6 };

struct Endpoint {
  std::array<unsigned char, 128> storage{};  // a sockaddr of the family
  unsigned length = 0;
  Family family = Family::kAny;
  bool valid = false;
};

// Looks up host and port for a TCP stream socket. "0.0.0.0" and "::0" are
// the wildcard address; "127.0.0.1" and "::1" the loopback; with kAny and
// `prefer_ipv4`, IPv4 is asked first and IPv6 only when that fails. Returns
// 0 or the error number.
int Resolve(const std::string& host, const std::string& port, Family family, bool prefer_ipv4,
            Endpoint& out);
// The numeric address text ("127.0.0.1", "::1") and the port of an endpoint.
std::string AddressText(const Endpoint& e);
int PortOf(const Endpoint& e);

// Each returns 0 or an error number; `handle` is kNoHandle after a failure.
int CreateTcpSocket(Family family, Handle& handle);
int Connect(Handle h, const Endpoint& e);
int Bind(Handle h, const Endpoint& e);
int LocalEndpoint(Handle h, Endpoint& out);

// Never raises SIGPIPE. The count sent or received, or -1 with `error` set;
// a receive of 0 means the peer has closed.
long Send(Handle h, const char* data, size_t length, int& error);
long Receive(Handle h, char* buffer, size_t capacity, int& error);

// Bytes waiting to be received (0 when the query fails).
size_t PendingBytes(Handle h);
// Waits up to `timeout_ms` (-1: no limit) for data or a close; returns 0 or
// an error number, with `readable` telling which.
int WaitReadable(Handle h, int timeout_ms, bool& readable);

// As WaitReadable, for room to send.
int WaitWritable(Handle h, int timeout_ms, bool& writable);
// Switches the handle between blocking and non-blocking calls.
void SetNonBlocking(Handle h, bool non_blocking);
// Sends small writes at once instead of holding them for the peer's
// acknowledgement (Nagle): a request after a TLS handshake is one.
void SetNoDelay(Handle h);
// Bounds every blocking send on the handle: a send that can move no byte for
// `timeout_ms` fails with 10060 (a send that moved some returns their count).
void SetSendTimeout(Handle h, int timeout_ms);

void ShutdownSend(Handle h);
// Wakes every call blocked on the handle, from any thread; the handle stays
// open until Close.
void ShutdownBoth(Handle h);
void Close(Handle h);

// The handle of one end of a connected local stream pair; for feeding a
// socket known bytes in tests and fuzzing.
int StreamPair(Handle& a, Handle& b);

// The error number of an operating-system error code.
int TranslateSystemError(int system_error);

}  // namespace kestrune::net
