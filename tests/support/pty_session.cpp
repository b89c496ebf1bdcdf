/*
 * Runs a program on a pseudo-terminal and keeps everything read from the master side in shown_.
 * WaitFor and Wait both collect output through ReadSome. Wait also records the exit status, so the
 * destructor kills the child only when it was never reaped.
 */
#include "support/pty_session.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace kestrune::testing {

PtySession::PtySession(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd) {
  // argv is built before the fork, so the child only has to chdir and exec.
  std::vector<std::string> storage = {program};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    // Exit 126 marks a failed chdir and 127 a failed exec, as Wait reports them.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
}

PtySession::~PtySession() {
  if (status_ < 0 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

bool PtySession::ReadSome(int timeout_ms) {
  pollfd p{master_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(master_, buf, sizeof buf);
  if (n <= 0) return false;  // the slave side closed: the program ended
  shown_.append(buf, static_cast<size_t>(n));
  return true;
}

bool PtySession::WaitFor(const std::string& text, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (shown_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now())
                    .count();
    // Ends on timeout or at the end of output, checking for the text once more.
    if (left <= 0 || !ReadSome(static_cast<int>(left)))
      return shown_.find(text) != std::string::npos;
  }
  return true;
}

void PtySession::Type(const std::string& text) {
  if (::write(master_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot type into the terminal");
  }
}

int PtySession::Wait(int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (status_ < 0) {
    // Reads while waiting, so the program's output is not left sitting in the terminal.
    ReadSome(20);
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      while (ReadSome(50)) {
      }
      // A signal gives 128 plus its number: SIGKILL, which is 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // On timeout the child keeps running; the destructor kills it.
    if (std::chrono::steady_clock::now() >= until) return -1;
  }
  return status_;
}

}  // namespace kestrune::testing
