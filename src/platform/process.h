// Starting an outside program with an argument vector (no shell, so no text
// in an argument can change the command) and waiting for it.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrune {

class ChildProcess {
 public:
  // Starts `program` with `args` in the current folder, with standard input
  // and output on /dev/null and standard error inherited. Returns nothing and
  // sets `error_text` to the system's reason when it cannot be started.
  static std::optional<ChildProcess> Start(const std::string& program,
                                           const std::vector<std::string>& args,
                                           std::string& error_text);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  // Waits for a child that is still running, so that none is left behind.
  ~ChildProcess();

  // The exit status once the child has ended (128 + signal when a signal
  // ended it); nothing while it still runs. Never blocks.
  std::optional<int> TryWait();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace kestrune
