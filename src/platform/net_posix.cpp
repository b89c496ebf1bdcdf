/*
 * Implements the socket calls of net.h over POSIX sockets, poll and getaddrinfo, turning every
 * errno and resolver code into the Windows Sockets numbers the layer above expects, through
 * TranslateSystemError and ResolverError. Resolve fills an Endpoint that Connect and Bind pass
 * straight to the system as a sockaddr, and LocalEndpoint fills one the same way. Send and Receive
 * go through Transfer, which repeats calls a signal interrupted, and the two wait calls share
 * WaitForEvent. Startup does nothing here, so calling it first costs nothing on these systems.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/net.h"

namespace kestrune::net {

namespace {

// Upper bound for PendingBytes: with 100000 bytes queued it reports 65536.
constexpr size_t kMaxPending = 65536;

// Reads errno at once, so it must run before any other call that could change it.
int LastError() { return TranslateSystemError(errno); }

// Maps a getaddrinfo code to an error number; any code not listed, EAI_NONAME included, becomes
// 11001, the unknown host, and EAI_SYSTEM passes on the errno behind it.
int ResolverError(int rc) {
  switch (rc) {
    case EAI_AGAIN:
      return 11002;
    case EAI_FAIL:
      return 11003;
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return 11004;
    case EAI_SYSTEM:
      return LastError();
    case EAI_SERVICE:
      return 10022;
    default:
      return 11001;
  }
}

// Family::kAny becomes AF_UNSPEC, letting getaddrinfo return either family.
int ToSystemFamily(Family f) {
  return f == Family::kIPv4 ? AF_INET : f == Family::kIPv6 ? AF_INET6 : AF_UNSPEC;
}

// Keeps only the first address getaddrinfo returns; a list with none, or an address longer than
// the 128-byte storage, fails with 11004. The unique_ptr frees the list on each return after a
// successful lookup.
int LookUp(const char* host, const std::string& port, int family, Endpoint& out) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  if (host == nullptr) hints.ai_flags = 0;  // loopback
  addrinfo* result = nullptr;
  int rc = ::getaddrinfo(host, port.c_str(), &hints, &result);
  if (rc != 0) return ResolverError(rc);
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(result, ::freeaddrinfo);
  if (result == nullptr || result->ai_addrlen > out.storage.size()) return 11004;
  std::memcpy(out.storage.data(), result->ai_addr, result->ai_addrlen);
  out.length = static_cast<unsigned>(result->ai_addrlen);
  out.family = result->ai_family == AF_INET6 ? Family::kIPv6 : Family::kIPv4;
  out.valid = true;
  return 0;
}

// With a null host and AI_PASSIVE, getaddrinfo gives the any-address of the family, ready for
// Bind; the port text may be a number or a service name.
int Wildcard(Family family, const std::string& port, Endpoint& out) {
  addrinfo hints{};
  hints.ai_family = ToSystemFamily(family);
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* result = nullptr;
  int rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &result);
  if (rc != 0) return ResolverError(rc);
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(result, ::freeaddrinfo);
  std::memcpy(out.storage.data(), result->ai_addr, result->ai_addrlen);
  out.length = static_cast<unsigned>(result->ai_addrlen);
  out.family = result->ai_family == AF_INET6 ? Family::kIPv6 : Family::kIPv4;
  out.valid = true;
  return 0;
}

// Waits for `event` (or a hang-up or error, which the next call reports).
int WaitForEvent(Handle h, short event, int timeout_ms, bool& ready) {
  ready = false;
  pollfd p{h, event, 0};
  int rc;
  do {
    // Any negative timeout reaches poll as -1, which waits without limit; a signal starts the wait
    // again.
    rc = ::poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return LastError();
  // A timeout leaves rc at 0, so `ready` is false while the call still returns 0.
  ready = rc > 0 && (p.revents & (event | POLLHUP | POLLERR)) != 0;
  return 0;
}

}  // namespace

int Startup() { return 0; }

// Errno values not listed keep their value above 20000: errno 5 becomes 20005.
int TranslateSystemError(int e) {
  switch (e) {
    case 0: return 0;
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: case EPERM: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: case ENFILE: return 10024;
    case EWOULDBLOCK: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: case EPIPE: return 10054;
    case ENOBUFS: case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    case ENOTEMPTY: return 10066;
    case EUSERS: return 10068;
    case EDQUOT: return 10069;
    case ESTALE: return 10070;
    case EREMOTE: return 10071;
    default: return 20000 + e;  // described as "Other Winsock error (...)"
  }
}

int Resolve(const std::string& host, const std::string& port, Family family, bool prefer_ipv4,
            Endpoint& out) {
  // Clearing `out` first means every failure below returns it with valid false.
  out = Endpoint{};
  if (host == "0.0.0.0") return Wildcard(Family::kIPv4, port, out);
  if (host == "::0") return Wildcard(Family::kIPv6, port, out);
  // A null host without AI_PASSIVE makes getaddrinfo return the loopback address of the family
  // asked.
  if (host == "127.0.0.1") return LookUp(nullptr, port, AF_INET, out);
  if (host == "::1") return LookUp(nullptr, port, AF_INET6, out);
  if (family == Family::kAny && prefer_ipv4) {
    if (LookUp(host.c_str(), port, AF_INET, out) == 0) return 0;
    // When both lookups fail, only the IPv6 lookup's error reaches the caller.
    return LookUp(host.c_str(), port, AF_INET6, out);
  }
  return LookUp(host.c_str(), port, ToSystemFamily(family), out);
}

int CreateTcpSocket(Family family, Handle& handle) {
  // Anything but kIPv6, kAny included, makes an IPv4 socket; SOCK_CLOEXEC keeps it out of programs
  // started by exec.
  handle = ::socket(family == Family::kIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC,
                    IPPROTO_TCP);
  return handle < 0 ? (handle = kNoHandle, LastError()) : 0;
}

int Connect(Handle h, const Endpoint& e) {
  if (::connect(h, reinterpret_cast<const sockaddr*>(e.storage.data()), e.length) == 0) return 0;
  // Other errors, such as a refused connection, return at once, translated.
  if (errno != EINTR) return LastError();
  // An interrupted connect goes on in the background: wait for its outcome.
  pollfd p{h, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return LastError();
  }
  int so_error = 0;
  socklen_t len = sizeof so_error;
  // SO_ERROR holds the outcome of the finished connect; 0 there translates to 0.
  if (::getsockopt(h, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return LastError();
  return TranslateSystemError(so_error);
}

int Bind(Handle h, const Endpoint& e) {
  return ::bind(h, reinterpret_cast<const sockaddr*>(e.storage.data()), e.length) == 0
             ? 0
             : LastError();
}

int LocalEndpoint(Handle h, Endpoint& out) {
  socklen_t len = out.storage.size();
  if (::getsockname(h, reinterpret_cast<sockaddr*>(out.storage.data()), &len) != 0) {
    return LastError();
  }
  out.length = len;
  out.valid = true;
  return 0;
}

namespace {

// A transfer call, repeated when a signal interrupted it.
template <typename Call>
long Transfer(Call call, int& error) {
  for (;;) {
    // `call` must set errno on a negative return; a count, even a short one, is returned as it is.
    ssize_t n = call();
    if (n >= 0) {
      error = 0;
      return static_cast<long>(n);
    }
    if (errno == EINTR) continue;
    error = LastError();
    return -1;
  }
}

}  // namespace

long Send(Handle h, const char* data, size_t length, int& error) {
  // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, reported as 10054, instead of a
  // SIGPIPE.
  long n = Transfer([&] { return ::send(h, data, length, MSG_NOSIGNAL); }, error);
  // On a blocking handle "would block" only means that the send time-out passed.
  if (error == 10035) error = 10060;
  return n;
}

long Receive(Handle h, char* buffer, size_t capacity, int& error) {
  return Transfer([&] { return ::recv(h, buffer, capacity, 0); }, error);
}

size_t PendingBytes(Handle h) {
  int n = 0;
  // A failed query and a negative count both report 0.
  if (::ioctl(h, FIONREAD, &n) != 0 || n < 0) return 0;
  return std::min(static_cast<size_t>(n), kMaxPending);
}

int WaitReadable(Handle h, int timeout_ms, bool& readable) {
  return WaitForEvent(h, POLLIN, timeout_ms, readable);
}

int WaitWritable(Handle h, int timeout_ms, bool& writable) {
  return WaitForEvent(h, POLLOUT, timeout_ms, writable);
}

void SetNonBlocking(Handle h, bool non_blocking) {
  // Reads the flags first so that only O_NONBLOCK changes.
  int flags = ::fcntl(h, F_GETFL, 0);
  if (flags < 0) return;
  ::fcntl(h, F_SETFL, non_blocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

void SetNoDelay(Handle h) {
  int one = 1;
  ::setsockopt(h, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void SetSendTimeout(Handle h, int timeout_ms) {
  timeval tv{};
  tv.tv_sec = timeout_ms / 1000;
  // 2500 ms becomes 2 seconds and 500000 microseconds.
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  ::setsockopt(h, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void ShutdownSend(Handle h) { ::shutdown(h, SHUT_WR); }
void ShutdownBoth(Handle h) { ::shutdown(h, SHUT_RDWR); }
void Close(Handle h) { ::close(h); }

int StreamPair(Handle& a, Handle& b) {
  int fds[2];
  // A local-domain pair needs no port or listener; on failure `a` and `b` keep their old values.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return LastError();
  a = fds[0];
  b = fds[1];
  return 0;
}

}  // namespace kestrune::net
