#include "monitor/ping.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform/text.h"
#include "platform/threads.h"
#include "transport/http_client.h"

namespace kestrune::monitor {

namespace {

using Clock = std::chrono::steady_clock;

// Cuts an attempt at its deadline from a thread of its own: a socket's own
// time-outs restart with every byte, so a server that trickles would hold
// the attempt for ever.
class Watchdog {
 public:
  Watchdog(TTCPBlockSocket& socket, Clock::time_point deadline)
      : thread_([this, &socket, deadline] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_cv_.wait_until(lock, deadline, [this] { return done_; })) {
            socket.WakeBlockedCall();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

const char* KindName(PingKind kind) {
  return kind == PingKind::kStart ? "start" : kind == PingKind::kSuccess ? "fin" : "fallo";
}

}  // namespace

std::string PingTarget(const std::string& ping_url, PingKind kind, int exit_status) {
  const std::string placeholder = "{status}";
  if (text::Contains(ping_url, placeholder)) {
    return text::ReplaceAll(ping_url, placeholder,
                            kind == PingKind::kStart ? "start" : std::to_string(exit_status));
  }
  if (kind == PingKind::kSuccess) return ping_url;
  // The suffix ends the path, ahead of a query.
  size_t query = std::min(ping_url.find('?'), ping_url.size());
  std::string head = ping_url.substr(0, query);
  if (!head.empty() && head.back() == '/') head.pop_back();
  return head + (kind == PingKind::kStart ? "/start" : "/fail") + ping_url.substr(query);
}

Pinger::Pinger(std::string ping_url, std::string ca_file, PingLimits limits)
    : url_(std::move(ping_url)),
      ca_file_(std::move(ca_file)),
      limits_(limits),
      left_(limits.whole_run) {}

Pinger::~Pinger() {
  if (start_thread_.joinable()) start_thread_.join();
}

void Pinger::Start() {
  start_thread_ = std::thread([this] {
    SetCurrentThreadName("kestrune-ping");
    start_problem_ = Send(PingKind::kStart, 0, "");
  });
}

std::vector<std::string> Pinger::Finish(int exit_status, const std::string& body) {
  if (start_thread_.joinable()) start_thread_.join();
  std::vector<std::string> lines;
  auto line = [](PingKind kind, const std::string& why) {
    return std::string("No se pudo enviar el aviso de supervisión (") + KindName(kind) +
           "): " + why;
  };
  if (!start_problem_.empty()) lines.push_back(line(PingKind::kStart, start_problem_));
  PingKind kind = exit_status == 0 ? PingKind::kSuccess : PingKind::kFail;
  if (std::string why = Send(kind, exit_status, body); !why.empty())
    lines.push_back(line(kind, why));
  return lines;
}

std::string Pinger::Send(PingKind kind, int exit_status, const std::string& body) {
  std::string url = PingTarget(url_, kind, exit_status);
  std::string method = kind == PingKind::kStart ? "GET" : "POST";
  // The start ping may take half the budget at most: a service that hangs
  // on it must leave time for the end, which says whether the run failed.
  Clock::duration allowance =
      kind == PingKind::kStart ? std::min<Clock::duration>(left_, limits_.whole_run / 2) : left_;
  std::string why;
  for (int attempt = 0; attempt <= limits_.retries; ++attempt) {
    // An attempt with a sliver of time left would only reach the service
    // cut short, taking a connection of it.
    if (allowance < limits_.per_attempt / 10) return why.empty() ? "sin tiempo para enviarlo" : why;
    Clock::time_point began = Clock::now();
    Clock::time_point deadline = began + std::min<Clock::duration>(limits_.per_attempt, allowance);
    why = Attempt(method, url, body, deadline);
    Clock::duration spent = Clock::now() - began;
    allowance -= spent;
    left_ -= spent;
    if (why.empty()) return "";
  }
  return why;
}

std::string Pinger::Attempt(const std::string& method, const std::string& url,
                            const std::string& body, Clock::time_point deadline) {
  THTTPSend http;
  http.ResetMessage();
  http.KeepAlive = false;
  http.Timeout = static_cast<int>(std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  http.MaxBodySize = 64 * 1024;  // a reply is never needed, only its status
  http.Sock.Tls().VerifyCert = true;
  http.Sock.Tls().CertCAFile = ca_file_;
  if (method == "POST") {
    http.Document = body;
    http.MimeType = "text/plain; charset=utf-8";
  }
  bool done;
  {
    Watchdog watchdog(http.Sock, deadline);
    done = http.PerformRequest(method, url);
  }
  http.Sock.CloseConnection();
  if (done && http.ResultCode >= 200 && http.ResultCode < 300) return "";
  // Cut at the deadline, by the watchdog or by the socket's own time-out.
  if (Clock::now() >= deadline || http.Sock.LastErrorCode == 10060) return "sin respuesta a tiempo";
  // The socket's words or the status line: neither holds the URL.
  if (!done || http.ResultCode == 0) {
    return std::to_string(http.Sock.LastErrorCode) + "," + http.Sock.LastErrorText;
  }
  return "HTTP " + std::to_string(http.ResultCode);
}

}  // namespace kestrune::monitor
