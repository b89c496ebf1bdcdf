// Starting an outside program with an argument vector (no shell, so no text
// in an argument can change the command) and waiting for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// The file of a program, given without the system's suffix for programs:
// "7-Zip/7z" is "7-Zip/7z.exe" on Windows.
std::string ProgramFile(const std::string& path);

class ChildProcess {
 public:
  // Starts `program` (a path from ProgramFile) with `args` in the current
  // folder: on POSIX systems with standard input and output on /dev/null and
  // standard error inherited, on Windows hidden (its own, invisible console).
  // The child ends with this process where the system allows it (Linux:
  // the parent-death signal; Windows: a job that kills on close), so that
  // it never goes on writing after the program was killed.
  // Returns nothing and sets `error_text` to the system's reason when it
  // cannot be started. With `input`, the child's standard input is a pipe
  // holding that text and then its end: the way to hand a program a secret
  // that must not show in its command line, which every user of the machine
  // can read. The text must be small (a few KiB; it is written before the
  // child runs).
  static std::optional<ChildProcess> Start(const std::string& program,
                                           const std::vector<std::string>& args,
                                           std::string& error_text,
                                           const std::string* input = nullptr);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  // Waits for a child that is still running, so that none is left behind.
  ~ChildProcess();

  // The exit status once the child has ended (128 + signal when a signal
  // ended it; on Windows the exit code as a signed number, so that a crash
  // such as 0xC0000005 is negative); nothing while it still runs. Never blocks.
  std::optional<int> TryWait();
  // Blocks until the child has ended; its status as TryWait gives it.
  int Wait();
  // Ends the child at once (a run that must stop); TryWait then reports it.
  void Kill();

 private:
  explicit ChildProcess(intptr_t id) : pid_(id) {}
  intptr_t pid_ = -1;  // the process id (POSIX) or the process handle (Windows)
#ifdef _WIN32
  intptr_t job_ = 0;  // the job whose closing ends the child; 0: none
#endif
  std::optional<int> status_;
};

}  // namespace kestrune
