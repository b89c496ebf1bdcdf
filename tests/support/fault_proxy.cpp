#include "support/fault_proxy.h"

#include "support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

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

}  // namespace

FaultProxy::FaultProxy(int upstream_port, size_t cut_after)
    : upstream_port_(upstream_port), cut_after_(cut_after) {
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
    if (client >= 0) Pump(client);
  }
}

void FaultProxy::Pump(int client) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(upstream_port_));
  if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ResetAndClose(client);
    ::close(server);
    return;
  }
  size_t forwarded = 0;
  char buf[65536];
  for (;;) {
    pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 3, 30000) <= 0 || fds[2].revents) break;
    if (fds[0].revents) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      size_t pass = std::min(static_cast<size_t>(n), cut_after_ - forwarded);
      if (!SendAll(server, buf, pass)) break;
      forwarded += pass;
      if (forwarded >= cut_after_) {
        ++cuts_;
        ResetAndClose(client);
        ResetAndClose(server);
        return;
      }
    }
    if (fds[1].revents) {
      ssize_t n = ::recv(server, buf, sizeof buf, 0);
      if (n <= 0 || !SendAll(client, buf, static_cast<size_t>(n))) break;
    }
  }
  ::close(client);
  ::close(server);
}

}  // namespace kestrune::testing
