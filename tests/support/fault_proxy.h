// A loopback HTTP proxy for the tests that forwards to a real server and
// injects one fault into the requests it picks by method and target: a
// reset after some bytes of the body, a canned reply in place of the
// server's, or a stall. Connections are served one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

namespace kestrune::testing {

struct Fault {
  enum Kind {
    kNone,
    kCut,
    kReply,
    kStall,
    kThrottle,
    kStopReading,
    kEarlyReply,
    kLatency,
    kInject,
    kFlip,
    kCutReply,
    kTrickle,
    kStallReply,
    kCutEvery,
    kCutEveryMs
  } kind = kNone;
  std::string method;     // "PUT", "GET" or "DELETE"; "" for every request
  std::string path_part;  // text that the request target contains ("" for any)
  size_t cut_after = 0;   // kCut: body bytes that reach the server before the reset
  bool from_end = false;  // kCut: cut_after counts the bytes short of the body's end
                          // kThrottle: cut_after is the rate in bytes a second
                          // kLatency: cut_after is the delay in milliseconds
                          // kFlip: cut_after is the body byte whose lowest bit is flipped
                          // kCutReply, kStallReply: cut_after is the reply bytes that reach the
                          // client kTrickle: cut_after is the milliseconds between two bytes
  std::string reply;      // kReply, kEarlyReply: the whole response sent instead of the server's;
                          // kInject: text put into the server's reply before its last "</"
  std::string head_part;  // text that the request's head contains ("" for any)
  size_t times = 0;       // how many requests it hits at most; 0: all

  // The same fault for the first `n` requests it picks only: then it passes.
  Fault Times(size_t n) const {
    Fault f = *this;
    f.times = n;
    return f;
  }

  static Fault Cut(std::string method, std::string path_part, size_t after) {
    return {kCut, std::move(method), std::move(path_part), after, false, "", ""};
  }
  static Fault CutShortOfEnd(std::string method, std::string path_part, size_t short_by) {
    return {kCut, std::move(method), std::move(path_part), short_by, true, "", ""};
  }
  static Fault Reply(std::string method, std::string path_part, std::string reply) {
    return {kReply, std::move(method), std::move(path_part), 0, false, std::move(reply), ""};
  }
  // `reply` to every request whose head holds `head_part` (a signature's form).
  static Fault ReplyWhenHeadHas(std::string head_part, std::string reply) {
    return {kReply, "", "", 0, false, std::move(reply), std::move(head_part)};
  }
  static Fault Throttle(std::string method, std::string path_part, size_t bytes_per_second) {
    return {kThrottle, std::move(method), std::move(path_part), bytes_per_second, false, "", ""};
  }
  static Fault Stall(std::string method, std::string path_part) {
    return {kStall, std::move(method), std::move(path_part), 0, false, "", ""};
  }
  // Reads the request's head, then nothing more: the client's sends block.
  static Fault StopReading(std::string method, std::string path_part) {
    return {kStopReading, std::move(method), std::move(path_part), 0, false, "", ""};
  }
  // The server's reply, with `text` added before the closing tag of its
  // document (a listing that lists what it should not).
  static Fault Inject(std::string method, std::string path_part, std::string text) {
    return {kInject, std::move(method), std::move(path_part), 0, false, std::move(text), ""};
  }
  // The reply is cut with a reset after `after` of its bytes reached the client.
  static Fault CutReply(std::string method, std::string path_part, size_t after) {
    return {kCutReply, std::move(method), std::move(path_part), after, false, "", ""};
  }
  // The body reaches the server with one bit changed at byte `at`.
  static Fault Flip(std::string method, std::string path_part, size_t at) {
    return {kFlip, std::move(method), std::move(path_part), at, false, "", ""};
  }
  // The reply stops after `after` of its bytes reached the client, the
  // connection left open: the client's wait must end it.
  static Fault StallReply(std::string method, std::string path_part, size_t after) {
    return {kStallReply, std::move(method), std::move(path_part), after, false, "", ""};
  }
  // Reads the whole request, answers "200 OK", then sends its header block
  // one byte every `ms`, never ending it.
  static Fault Trickle(std::string method, std::string path_part, size_t ms) {
    return {kTrickle, std::move(method), std::move(path_part), ms, false, "", ""};
  }
  // The connection is reset each time another `bytes` of requests (heads
  // and bodies, counted across requests) reached the proxy, as over a line
  // that drops now and then.
  static Fault CutEvery(size_t bytes) { return {kCutEvery, "", "", bytes, false, "", ""}; }
  // The connection in flight is reset every `ms` milliseconds of the
  // proxy's life, as a router that restarts on a timer.
  static Fault CutEveryMs(size_t ms) { return {kCutEveryMs, "", "", ms, false, "", ""}; }
  // The same at intervals drawn evenly from ms/2 to 3ms/2 (a fixed seed), as
  // a line that drops now and then rather than on the clock.
  static Fault CutAroundMs(size_t ms) { return {kCutEveryMs, "", "", ms, true, "", ""}; }
  // Every request waits `ms` before it goes on, as over a distant line.
  static Fault Latency(size_t ms) { return {kLatency, "", "", ms, false, "", ""}; }
  // Answers as soon as the head has arrived and closes, the body unread.
  static Fault EarlyReply(std::string method, std::string path_part, std::string reply) {
    return {kEarlyReply, std::move(method), std::move(path_part), 0, false, std::move(reply), ""};
  }
};

// An HTTP response with a status line, a body and its length, and any
// further header lines ("Retry-After: 1\r\n").
std::string HttpReply(const std::string& status, const std::string& body,
                      const std::string& headers = "");

class FaultProxy {
 public:
  FaultProxy(int upstream_port, Fault fault);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Requests the fault has hit so far.
  int hits() const { return hits_.load(); }
  // Bytes of requests (heads and bodies) that reached the proxy so far.
  uint64_t received() const { return received_.load(); }
  // Bytes of replies that reached the client so far.
  uint64_t replied() const { return replied_.load(); }

 private:
  void Serve();
  std::chrono::milliseconds NextCutInterval();  // kCutEveryMs
  void Handle(int client);
  void Pipe(int client, int server, std::string pending, bool cut, size_t cut_after, size_t rate,
            size_t flip_at, size_t reply_cut, bool stall_reply);

  int upstream_port_;
  Fault fault_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> hits_{0};
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> replied_{0};
  uint64_t next_cut_ = 0;  // kCutEvery: the request bytes at which the next cut comes
  std::chrono::steady_clock::time_point next_timed_cut_;  // kCutEveryMs
  std::mt19937 cut_random_{2026};                         // CutAroundMs
  std::thread thread_;
};

}  // namespace kestrune::testing
