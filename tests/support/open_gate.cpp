/*
 * Holds another process's first open of a watched path until a test action has run, through
 * fanotify permission events. The constructor sets up the descriptor, the mark and a stop pipe,
 * then Serve answers events on its own thread until the destructor writes to that pipe.
 */
#include "support/open_gate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kestrune::testing {

OpenGate::OpenGate(const std::string& path, std::function<void()> action)
    : action_(std::move(action)) {
  // Permission events such as FAN_OPEN_PERM are only delivered to a group of a content class.
  fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error(std::string("fanotify_init: ") + std::strerror(errno));
  if (::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    // Kept before close, which may overwrite errno.
    int err = errno;
    ::close(fd_);
    throw std::runtime_error("fanotify_mark " + path + ": " + std::strerror(err));
  }
  thread_ = std::thread([this] { Serve(); });
}

OpenGate::~OpenGate() {
  char byte = 0;
  (void)!::write(stop_pipe_[1], &byte, 1);
  thread_.join();
  ::close(fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void OpenGate::Serve() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    alignas(fanotify_event_metadata) char buffer[4096];
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) continue;
    for (auto* e = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(e, n);
         e = FAN_EVENT_NEXT(e, n)) {
      // An event without a descriptor cannot be answered, so it is passed over.
      if (e->fd < 0) continue;
      if (!done_ && e->pid != ::getpid()) {
        // No more events: the action's own open of the file must not wait
        // for this thread.
        ::fanotify_mark(fd_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
        action_();
        done_ = true;
      }
      // Every open is allowed, the gated one only after the action; an event left unanswered would
      // keep its opener blocked.
      fanotify_response response{e->fd, FAN_ALLOW};
      (void)!::write(fd_, &response, sizeof response);
      ::close(e->fd);
    }
  }
}

}  // namespace kestrune::testing
