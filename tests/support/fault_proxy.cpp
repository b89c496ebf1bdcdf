#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/test_support.h"

namespace kestrune::testing {

namespace {

void ResetAndClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

int ConnectUpstream(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

size_t ContentLength(const std::string& head) {
  size_t at = head.find("Content-Length: ");
  return at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
}

}  // namespace

std::string HttpReply(const std::string& status, const std::string& body,
                      const std::string& headers) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

FaultProxy::FaultProxy(int upstream_port, Fault fault)
    : upstream_port_(upstream_port), fault_(std::move(fault)) {
  next_timed_cut_ = std::chrono::steady_clock::now() + NextCutInterval();
  if (::pipe(stop_pipe_) != 0) throw std::runtime_error("pipe");
  listen_fd_ = ListenOnLoopback(port_);
  thread_ = std::thread([this] { Serve(); });
}

FaultProxy::~FaultProxy() {
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], &b, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void FaultProxy::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || fds[1].revents) return;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) Handle(client);
  }
}

void FaultProxy::Handle(int client) {
  // The request head tells whether the fault hits this request.
  std::string head;
  char buf[65536];
  size_t end = std::string::npos;
  while (end == std::string::npos && head.size() < (1 << 16)) {
    pollfd fds[2] = {{client, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, 30000) <= 0 || fds[1].revents) break;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
    received_ += static_cast<uint64_t>(n);
    end = head.find("\r\n\r\n");
  }
  if (end == std::string::npos) {
    ::close(client);
    return;
  }
  std::string line = head.substr(0, head.find("\r\n"));
  std::string method = line.substr(0, line.find(' '));
  std::string target = line.substr(method.size() + 1);
  bool hit = fault_.kind != Fault::kNone && (fault_.method.empty() || method == fault_.method) &&
             target.find(fault_.path_part) != std::string::npos &&
             head.substr(0, end).find(fault_.head_part) != std::string::npos &&
             (fault_.times == 0 || static_cast<size_t>(hits_.load()) < fault_.times);
  if (hit && fault_.kind != Fault::kCutEveryMs) ++hits_;  // that one counts its cuts
  if (hit && fault_.kind == Fault::kLatency) {
    std::this_thread::sleep_for(std::chrono::milliseconds(fault_.cut_after));
  }

  if (hit && fault_.kind == Fault::kStopReading) {
    // Until the client gives up (its close arrives even with data unread).
    pollfd fds[2] = {{client, POLLRDHUP, 0}, {stop_pipe_[0], POLLIN, 0}};
    ::poll(fds, 2, 120000);
    ::close(client);
    return;
  }
  if (hit && fault_.kind == Fault::kEarlyReply) {
    SendAll(client, fault_.reply.data(), fault_.reply.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::close(client);  // with the body unread, the close resets the connection
    return;
  }
  if (hit && fault_.kind == Fault::kInject) {
    // The request goes through whole; the reply comes back whole, then changed.
    // The reply must end with the connection, to be changed whole.
    std::string closing = head;
    size_t keep = closing.find("Connection: keep-alive");
    if (keep != std::string::npos) closing.replace(keep, 22, "Connection: close");
    int server = ConnectUpstream(upstream_port_);
    if (server < 0 || !SendAll(server, closing.data(), closing.size())) {
      ResetAndClose(client);
      if (server >= 0) ::close(server);
      return;
    }
    std::string reply;
    for (;;) {
      pollfd p{server, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      ssize_t n = ::recv(server, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
    ::close(server);
    size_t body = reply.find("\r\n\r\n");
    size_t last_tag = reply.rfind("</");
    if (body != std::string::npos && last_tag != std::string::npos && last_tag > body) {
      reply.insert(last_tag, fault_.reply);
      std::string length = "Content-Length: ";
      size_t at = reply.find(length);
      if (at != std::string::npos && at < body) {
        size_t end = reply.find("\r\n", at);
        size_t new_body = reply.size() - (reply.find("\r\n\r\n") + 4);
        reply.replace(at + length.size(), end - at - length.size(), std::to_string(new_body));
      }
    }
    SendAll(client, reply.data(), reply.size());
    ::close(client);
    return;
  }
  if (hit && (fault_.kind == Fault::kReply || fault_.kind == Fault::kStall ||
              fault_.kind == Fault::kTrickle)) {
    size_t body_left = ContentLength(head) - std::min(ContentLength(head), head.size() - end - 4);
    while (body_left > 0) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      ssize_t n = ::recv(client, buf, std::min(sizeof buf, body_left), 0);
      if (n <= 0) break;
      body_left -= static_cast<size_t>(n);
      received_ += static_cast<uint64_t>(n);
    }
    if (fault_.kind == Fault::kReply) {
      SendAll(client, fault_.reply.data(), fault_.reply.size());
    } else if (fault_.kind == Fault::kTrickle) {
      std::string status = "HTTP/1.1 200 OK\r\n";
      SendAll(client, status.data(), status.size());
      for (;;) {
        // A byte, then a pause in which the client may give up.
        if (!SendAll(client, "x", 1)) break;
        pollfd fds[2] = {{client, POLLIN | POLLRDHUP, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(fault_.cut_after)) != 0) break;
      }
    } else {
      // Says nothing until the client gives up or the proxy ends.
      pollfd fds[2] = {{client, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      ::poll(fds, 2, 120000);
    }
    ::close(client);
    return;
  }
  int server = ConnectUpstream(upstream_port_);
  if (server < 0) {
    ResetAndClose(client);
    return;
  }
  size_t body_cut = fault_.from_end
                        ? ContentLength(head) - std::min(ContentLength(head), fault_.cut_after)
                        : fault_.cut_after;
  size_t rate = hit && fault_.kind == Fault::kThrottle ? fault_.cut_after : 0;
  size_t flip_at =
      hit && fault_.kind == Fault::kFlip ? end + 4 + fault_.cut_after : std::string::npos;
  bool stall_reply = hit && fault_.kind == Fault::kStallReply;
  size_t reply_cut = hit && (fault_.kind == Fault::kCutReply || stall_reply) ? fault_.cut_after
                                                                             : std::string::npos;
  bool cut = hit && fault_.kind == Fault::kCut;
  size_t cut_at = end + 4 + body_cut;
  if (hit && fault_.kind == Fault::kCutEvery) {
    // Connections are served one at a time: the count runs across them.
    uint64_t before = received_.load() - head.size();
    while (next_cut_ <= before) next_cut_ += fault_.cut_after;
    cut = true;
    cut_at = static_cast<size_t>(next_cut_ - before);
  }
  Pipe(client, server, head, cut, cut_at, rate, flip_at, reply_cut, stall_reply);
}

std::chrono::milliseconds FaultProxy::NextCutInterval() {
  if (!fault_.from_end) return std::chrono::milliseconds(fault_.cut_after);
  std::uniform_int_distribution<size_t> around(fault_.cut_after / 2, fault_.cut_after * 3 / 2);
  return std::chrono::milliseconds(around(cut_random_));
}

void FaultProxy::Pipe(int client, int server, std::string pending, bool cut, size_t cut_at,
                      size_t rate, size_t flip_at, size_t reply_cut, bool stall_reply) {
  // `cut_at` and `flip_at` count the client's bytes from the start of the
  // request, `reply_cut` the server's from the start of its reply; a
  // non-zero `rate` lets them through at that many bytes a second.
  size_t forwarded = 0, replied = 0;
  const bool timed = fault_.kind == Fault::kCutEveryMs;
  auto forward = [&](const char* data, size_t n) {
    size_t pass = cut ? std::min(n, cut_at - forwarded) : n;
    std::string changed;
    if (flip_at >= forwarded && flip_at < forwarded + pass) {
      changed.assign(data, pass);
      changed[flip_at - forwarded] ^= 1;
      data = changed.data();
    }
    if (!SendAll(server, data, pass)) return false;
    forwarded += pass;
    if (rate > 0) std::this_thread::sleep_for(std::chrono::microseconds(pass * 1000000 / rate));
    if (cut && forwarded >= cut_at) {
      ResetAndClose(client);
      ResetAndClose(server);
      return false;
    }
    return true;
  };
  bool open = forward(pending.data(), pending.size());
  if (!open && cut && forwarded >= cut_at) return;
  char buf[16384];
  while (open) {
    pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int wait_ms = 30000;
    if (timed) {
      auto now = std::chrono::steady_clock::now();
      while (next_timed_cut_ <= now) next_timed_cut_ += NextCutInterval();
      wait_ms = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(next_timed_cut_ - now).count() + 1);
    }
    int ready = ::poll(fds, 3, std::min(wait_ms, 30000));
    if (timed && std::chrono::steady_clock::now() >= next_timed_cut_) {
      ++hits_;
      ResetAndClose(client);
      ResetAndClose(server);
      return;
    }
    if (ready <= 0 || fds[2].revents) break;
    if (fds[0].revents) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      received_ += static_cast<uint64_t>(n);
      if (!forward(buf, static_cast<size_t>(n))) {
        if (cut && forwarded >= cut_at) return;
        break;
      }
    }
    if (fds[1].revents) {
      ssize_t n = ::recv(server, buf, sizeof buf, 0);
      if (n <= 0) break;
      size_t pass = std::min(static_cast<size_t>(n), reply_cut - replied);
      if (!SendAll(client, buf, pass)) break;
      replied += pass;
      replied_ += pass;
      if (replied >= reply_cut && stall_reply) {
        // Nothing more, until the client gives up or the proxy ends.
        pollfd fds2[2] = {{client, POLLRDHUP, 0}, {stop_pipe_[0], POLLIN, 0}};
        ::poll(fds2, 2, 120000);
        ::close(client);
        ::close(server);
        return;
      }
      if (replied >= reply_cut) {
        ResetAndClose(client);
        ResetAndClose(server);
        return;
      }
    }
  }
  ::close(client);
  ::close(server);
}

}  // namespace kestrune::testing
