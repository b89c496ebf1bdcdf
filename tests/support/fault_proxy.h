// A loopback TCP proxy for the tests that forwards to a real server and can
// cut a connection: after a number of bytes sent towards the server, the
// connection to both sides is reset. Connections are served one at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <string>
#include <thread>

namespace kestrune::testing {

class FaultProxy {
 public:
  // `cut_after` bytes from the client reach the server, then both sides are reset.
  FaultProxy(int upstream_port, size_t cut_after = std::numeric_limits<size_t>::max());
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections cut so far.
  int cuts() const { return cuts_.load(); }

 private:
  void Serve();
  void Pump(int client);

  int upstream_port_;
  size_t cut_after_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> cuts_{0};
  std::thread thread_;
};

}  // namespace kestrune::testing
