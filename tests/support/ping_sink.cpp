/*
 * Runs a loopback HTTP listener on its own thread that records each request line and answers 200.
 * Serve handles one connection at a time, and Take hands the recorded lines to the test under the
 * mutex, leaving the list empty.
 */
#include "support/ping_sink.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "support/test_support.h"

namespace kestrune::testing {

PingSink::PingSink() {
  listen_fd_ = ListenOnLoopback(port_);
  thread_ = std::thread([this] { Serve(); });
}

PingSink::~PingSink() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
}

std::string PingSink::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> PingSink::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(requests_, {});
}

void PingSink::Serve() {
  for (;;) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;  // shut down
    // The head, then the body its Content-Length names; a client that stops
    // sending for ten seconds is dropped.
    std::string request;
    size_t head_end = std::string::npos, body = 0;
    char buf[65536];
    // Reads until the head with its closing CRLFCRLF and then the declared body have arrived; with
    // no Content-Length in the head, body stays 0.
    while (head_end == std::string::npos || request.size() < head_end + 4 + body) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos &&
          (head_end = request.find("\r\n\r\n")) != std::string::npos) {
        size_t cl = request.find("Content-Length: ");
        if (cl != std::string::npos && cl < head_end) body = std::stoul(request.substr(cl + 16));
      }
    }
    // A request that was cut short is still recorded: "GET /ping/k/start HTTP/1.1" becomes "GET
    // /ping/k/start".
    std::string line = request.substr(0, request.find("\r\n"));
    line = line.substr(0, line.rfind(" HTTP/"));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(line);
    }
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
}

}  // namespace kestrune::testing
