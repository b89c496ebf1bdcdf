/*
 * Turns SIGINT and SIGTERM into callbacks on a dedicated thread. The signal handler only writes
 * one byte to a nonblocking pipe, and the watcher thread polls that pipe together with a stop
 * pipe, counting the bytes to pick the first or the second callback. The constructor installs the
 * handler before it starts the thread.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "platform/error.h"
#include "platform/signals.h"

namespace kestrune {

namespace {

// The async-signal-safe handler can only write a byte; the watcher thread
// does the rest. One watcher exists per process, so one descriptor suffices.
std::atomic<int> g_signal_write_fd{-1};

// Restores errno for the interrupted code. If the pipe is full, the write fails instead of
// blocking, and that signal is lost.
void OnSignal(int) {
  int saved = errno;
  int fd = g_signal_write_fd.load();
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

void MakePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw Error("Cannot create a pipe");
}

}  // namespace

void IgnoreBrokenPipeSignal() { ::signal(SIGPIPE, SIG_IGN); }

CloseSignalWatcher::CloseSignalWatcher(std::function<void()> on_first,
                                       std::function<void()> on_second)
    : on_first_(std::move(on_first)), on_second_(std::move(on_second)) {
  MakePipe(wake_pipe_);
  MakePipe(stop_pipe_);
  g_signal_write_fd.store(wake_pipe_[1]);
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  thread_ = std::thread([this] { Watch(); });
}

CloseSignalWatcher::~CloseSignalWatcher() {
  // The default actions return and the descriptor is withdrawn before the pipes close, so a late
  // signal never writes to a closed descriptor.
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  g_signal_write_fd.store(-1);
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], &b, 1);
  thread_.join();
  for (int fd : {wake_pipe_[0], wake_pipe_[1], stop_pipe_[0], stop_pipe_[1]}) ::close(fd);
}

void CloseSignalWatcher::Watch() {
  int received = 0;
  for (;;) {
    pollfd fds[2] = {{wake_pipe_[0], POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    char buf[16];
    ssize_t n = ::read(wake_pipe_[0], buf, sizeof buf);
    // Each byte is one signal, and a third or later signal runs nothing. On an empty nonblocking
    // pipe, read returns -1 and the loop body is skipped.
    for (ssize_t i = 0; i < n; ++i) {
      ++received;
      if (received == 1 && on_first_) on_first_();
      if (received == 2 && on_second_) on_second_();
    }
  }
}

}  // namespace kestrune
