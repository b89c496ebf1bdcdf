// A loopback TCP server for the tests that speaks exact bytes: it accepts
// connections on 127.0.0.1 and plays a script for each, recording what the
// client sent.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::testing {

struct Step {
  enum Kind { kSend, kPause, kReadRequest, kReadUntilClose, kClose, kReset } kind;
  std::string bytes;
  int ms = 0;
};

inline Step Send(std::string bytes) { return {Step::kSend, std::move(bytes), 0}; }
inline Step Pause(int ms) { return {Step::kPause, "", ms}; }
// Reads a request: the header block, then Content-Length bytes of body.
inline Step ReadRequest() { return {Step::kReadRequest, "", 0}; }
inline Step ReadUntilClose() { return {Step::kReadUntilClose, "", 0}; }
inline Step Close() { return {Step::kClose, "", 0}; }
// Closes with a reset instead of a graceful close.
inline Step Reset() { return {Step::kReset, "", 0}; }

class ScriptedServer {
 public:
  // Serves `connections` connections, each with the same script; the
  // connection is closed when the script ends.
  explicit ScriptedServer(std::vector<Step> script, int connections = 1);
  // One script for each connection, in the order the connections come.
  explicit ScriptedServer(std::vector<std::vector<Step>> scripts);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  // Waits for the script to end, then returns what the clients sent.
  std::string Received();

 private:
  void Listen();
  void Serve();
  void Play(int fd, const std::vector<Step>& script);

  std::vector<std::vector<Step>> scripts_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

}  // namespace kestrune::testing
