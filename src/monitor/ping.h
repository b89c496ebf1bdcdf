// Pings of a health-check service: the run says when it starts and how it
// ended, in the form such services understand (a URL a check; "/start" and
// "/fail" after it), so that a shop whose uploader fails is known at once.
//
// The URL is a credential (its token lets anyone report for the shop): no
// text made here holds it, and the caller must never log or show it.
//
// Pings never hold up the backup nor change how the run ends: each attempt
// is cut at its own limit, all pings of a run share one budget, and a ping
// that does not go through is one line for the run log.
//
// Threads: a Pinger is used by one thread; Start's ping goes out on a
// thread of its own, which Finish and the destructor wait for (within the
// budget).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::monitor {

enum class PingKind { kStart, kSuccess, kFail };

// Where a ping goes: the URL with "/start" or "/fail" after its path (none
// for success); or, when the URL names "{status}", that replaced by "start"
// or the exit status, and nothing added.
std::string PingTarget(const std::string& ping_url, PingKind kind, int exit_status);

struct PingLimits {
  std::chrono::milliseconds per_attempt{10000};
  std::chrono::milliseconds whole_run{30000};
  int retries = 2;  // further attempts after one that failed
};

class Pinger {
 public:
  // `ca_file`: the run's TLS setting (the system's store when empty).
  Pinger(std::string ping_url, std::string ca_file, PingLimits limits = {});
  ~Pinger();
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  // Sends the start ping on a thread of its own and returns at once.
  void Start();
  // Waits for the start ping, then sends the end ping: a POST whose body is
  // `body`, to the success or the failure URL as `exit_status` says. Returns
  // a line for the run log for each ping that did not go through.
  std::vector<std::string> Finish(int exit_status, const std::string& body);

 private:
  // One ping, retried within the limits; "" when it went through, else why not.
  std::string Send(PingKind kind, int exit_status, const std::string& body);
  std::string Attempt(const std::string& method, const std::string& url, const std::string& body,
                      std::chrono::steady_clock::time_point deadline);

  const std::string url_;
  const std::string ca_file_;
  const PingLimits limits_;
  // What is left of the run's budget; the start thread alone spends it
  // until Finish has joined it.
  std::chrono::steady_clock::duration left_;
  std::thread start_thread_;
  std::string start_problem_;  // written by the start thread before it ends
};

}  // namespace kestrune::monitor
