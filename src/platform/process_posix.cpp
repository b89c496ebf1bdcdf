#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstring>

#include "platform/process.h"

extern char** environ;

namespace kestrune {

namespace {

int DecodeStatus(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In the child, between fork and exec: only async-signal-safe calls. Tells
// the parent why exec failed through `report`, then ends.
[[noreturn]] void BecomeProgram(const char* program, char* const argv[], pid_t parent, int report,
                                int input) {
#ifdef __linux__
  // A packer must not outlive the program: killed halfway through a run, the
  // program leaves a staging folder that the next run removes, and a packer
  // still writing into it would race that run.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
#else
  (void)parent;
#endif
  int in = input >= 0 ? input : ::open("/dev/null", O_RDONLY);
  int out = ::open("/dev/null", O_WRONLY);
  if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0) {
    int err = errno;
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
  }
  ::execve(program, argv, environ);
  int err = errno;
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

std::string ProgramFile(const std::string& path) {
  return path;
}

std::optional<ChildProcess> ChildProcess::Start(const std::string& program,
                                                const std::vector<std::string>& args,
                                                std::string& error_text, const std::string* input) {
  // The input waits in the pipe before the child exists; the write end is
  // closed on exec in the child and after the fork here, so the child reads
  // the text and then its end.
  int input_pipe[2] = {-1, -1};
  if (input != nullptr) {
    if (input->size() > 4096 || ::pipe2(input_pipe, O_CLOEXEC) != 0) {
      error_text = input->size() > 4096 ? "input too long for a pipe" : std::strerror(errno);
      return std::nullopt;
    }
    size_t done = 0;
    while (done < input->size()) {
      ssize_t w = ::write(input_pipe[1], input->data() + done, input->size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error_text = std::strerror(errno);
        ::close(input_pipe[0]);
        ::close(input_pipe[1]);
        return std::nullopt;
      }
      done += static_cast<size_t>(w);
    }
  }
  struct PipeCloser {
    int* fds;
    ~PipeCloser() {
      for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0) ::close(fds[i]);
    }
  } closer{input_pipe};
  std::vector<std::string> storage;
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  // exec's failure travels back through a pipe that a successful exec closes.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    error_text = std::strerror(errno);
    return std::nullopt;
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    BecomeProgram(program.c_str(), argv.data(), parent, report[1], input_pipe[0]);
  }
  int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    error_text = std::strerror(fork_error);
    return std::nullopt;
  }
  int exec_error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    error_text = std::strerror(exec_error);
    return std::nullopt;
  }
  return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), status_(other.status_) {
  other.pid_ = -1;
}

ChildProcess::~ChildProcess() {
  if (pid_ < 0 || status_) return;
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
  }
}

void ChildProcess::Kill() {
  if (pid_ > 0 && !status_) ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

int ChildProcess::Wait() {
  while (!status_ && pid_ >= 0) {
    int status = 0;
    pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
    if (r == pid_) {
      status_ = DecodeStatus(status);
    } else if (r < 0 && errno != EINTR) {
      status_ = 128;  // the child is gone without a status to report
    }
  }
  return status_.value_or(128);
}

std::optional<int> ChildProcess::TryWait() {
  if (status_ || pid_ < 0) return status_;
  int status = 0;
  pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  if (r == pid_) {
    status_ = DecodeStatus(status);
  } else if (r < 0 && errno != EINTR) {
    status_ = 128;  // the child is gone without a status to report
  }
  return status_;
}

}  // namespace kestrune
