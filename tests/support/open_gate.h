// Holds the first open of a file by another process until the test has done
// something to the file (fanotify's permission events; needs root): an event
// the program cannot outrun, where a test that watched a log line would race
// the program's own reads.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace kestrune::testing {

class OpenGate {
 public:
  // Watches `path`; the first time another process opens it, `action` runs
  // while that open waits, then the open goes on. Throws when fanotify is
  // not available.
  OpenGate(const std::string& path, std::function<void()> action);
  ~OpenGate();
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;

  // Whether the action ran.
  bool Done() const { return done_.load(); }

 private:
  void Serve();

  int fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::function<void()> action_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace kestrune::testing
