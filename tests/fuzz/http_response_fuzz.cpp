// Feeds arbitrary bytes to the HTTP client as a server's response.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net.h"
#include "transport/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The whole response must fit in the local pair's buffer, written up front.
  if (size > 100000) return 0;
  kestrune::net::Handle client, server;
  if (kestrune::net::StreamPair(client, server) != 0) return 0;
  size_t sent = 0;
  while (sent < size) {
    int error = 0;
    long n = kestrune::net::Send(server, reinterpret_cast<const char*>(data) + sent, size - sent,
                                 error);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  kestrune::net::Close(server);
  kestrune::THTTPSend http;
  http.Timeout = 50;
  http.MaxBodySize = 1 << 20;
  http.Sock.AdoptConnectedHandle(client);
  http.ReceiveResponse(size > 0 && data[0] == 'H' ? "GET" : "HEAD");
  return 0;
}
