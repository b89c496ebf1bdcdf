// A health-check service on loopback for the tests: it answers every
// request with 200 and keeps the request lines ("GET /ping/k/start") in the
// order they came, so that a test sees which pings a run sent.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::testing {

class PingSink {
 public:
  PingSink();
  ~PingSink();
  PingSink(const PingSink&) = delete;
  PingSink& operator=(const PingSink&) = delete;

  std::string url(const std::string& path) const;
  // The request lines received so far, without "HTTP/1.x"; emptied.
  std::vector<std::string> Take();

 private:
  void Serve();

  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace kestrune::testing
