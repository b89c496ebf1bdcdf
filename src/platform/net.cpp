// The parts of the network calls that read a socket address, the same on
// every system but for where the declarations live.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include "platform/net.h"

namespace kestrune::net {

std::string AddressText(const Endpoint& e) {
  char buf[INET6_ADDRSTRLEN] = "0.0.0.0";
  if (!e.valid) return buf;
  const auto* sa = reinterpret_cast<const sockaddr*>(e.storage.data());
  if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  }
  return buf;
}

int PortOf(const Endpoint& e) {
  if (!e.valid) return 0;
  const auto* sa = reinterpret_cast<const sockaddr*>(e.storage.data());
  if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
}

}  // namespace kestrune::net
