/*
 * Plays each connection's script on one background thread. The constructors fill scripts_, and
 * Listen opens the loopback socket and starts Serve. Serve accepts connections one at a time, in
 * script order, and hands each to Play. Play walks the steps, appends every received byte to
 * received_ under mutex_, and closes the socket unless a step already did. Received joins the
 * thread before reading, so a test sees the whole exchange only after every script has run or the
 * wait for a connection gave up. The destructor shuts the listening socket down before joining.
 */
#include "support/scripted_server.h"

#include "support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace kestrune::testing {

ScriptedServer::ScriptedServer(std::vector<Step> script, int connections)
    : scripts_(static_cast<size_t>(connections), script) {
  Listen();
}

ScriptedServer::ScriptedServer(std::vector<std::vector<Step>> scripts)
    : scripts_(std::move(scripts)) {
  Listen();
}

void ScriptedServer::Listen() {
  listen_fd_ = ListenOnLoopback(port_);
  thread_ = std::thread([this] { Serve(); });
}

ScriptedServer::~ScriptedServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::string ScriptedServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string ScriptedServer::Received() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void ScriptedServer::Serve() {
  for (const std::vector<Step>& script : scripts_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // If no connection arrives within 20 seconds, or poll fails, serving ends. The remaining
    // scripts are skipped, and Received returns what came so far.
    if (::poll(&p, 1, 20000) <= 0 || !(p.revents & POLLIN)) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Play(fd, script);
  }
}

void ScriptedServer::Play(int fd, const std::vector<Step>& script) {
  auto record = [this](const char* data, ssize_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.append(data, static_cast<size_t>(n));
  };
  char buf[65536];
  bool closed = false;
  for (const Step& step : script) {
    switch (step.kind) {
      case Step::kSend:
        // A client that has gone ends the script: nothing more reaches it.
        if (::send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) < 0) {
          ::close(fd);
          closed = true;
          // This break leaves only the switch. `closed` ends the step loop below and stops the
          // final close from closing the descriptor a second time.
          break;
        }
        // Let the bytes leave as a packet of their own.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        break;
      case Step::kPause:
        std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
        break;
      case Step::kReadRequest: {
        std::string request;
        size_t header_end = std::string::npos, wanted = 0;
        for (;;) {
          // The step is done once the header block and Content-Length bytes of body are in. For
          // example, header_end 100 and Content-Length 5 need 100 + 4 + 5 = 109 bytes. Ten seconds
          // of silence or a closed peer also end the step, without an error.
          if (header_end != std::string::npos && request.size() >= header_end + 4 + wanted) break;
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 10000) <= 0) break;
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          record(buf, n);
          request.append(buf, static_cast<size_t>(n));
          if (header_end == std::string::npos) {
            header_end = request.find("\r\n\r\n");
            // The header is looked up only until the blank line is found, and only counts if it
            // lies inside the header block. The match is case-sensitive, so any other spelling
            // leaves wanted at 0 and the body unread.
            size_t cl = request.find("Content-Length: ");
            if (header_end != std::string::npos && cl != std::string::npos && cl < header_end) {
              wanted = std::stoul(request.substr(cl + 16));
            }
          }
        }
        break;
      }
      case Step::kReadUntilClose:
        for (;;) {
          pollfd p{fd, POLLIN, 0};
          // Reads until the client closes, fails, or stays silent for 20 seconds.
          if (::poll(&p, 1, 20000) <= 0) break;
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          record(buf, n);
        }
        break;
      case Step::kClose:
        ::close(fd);
        closed = true;
        break;
      case Step::kReset: {
        // Linger on with a zero timeout makes close send a reset and drop any unsent data.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd);
        closed = true;
        break;
      }
    }
    if (closed) break;
  }
  if (!closed) ::close(fd);
}

}  // namespace kestrune::testing
