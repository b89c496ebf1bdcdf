// A program run on a pseudo-terminal, as a person at a terminal runs it:
// what it prints (the terminal's echo included) is read back, and text is
// typed into it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestrune::testing {

class PtySession {
 public:
  // Starts `program` with `args` in folder `cwd`, its standard input, output
  // and error on the slave side of a new pseudo-terminal.
  PtySession(const std::string& program, const std::vector<std::string>& args,
             const std::string& cwd);
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Reads until everything shown so far holds `text`; false after `timeout_ms`.
  bool WaitFor(const std::string& text, int timeout_ms = 20000);
  // Types `text` as keys would.
  void Type(const std::string& text);
  // Reads what remains and waits for the end; the exit status, or -1.
  int Wait(int timeout_ms = 20000);
  const std::string& Shown() const { return shown_; }

 private:
  bool ReadSome(int timeout_ms);

  pid_t pid_ = -1;
  int master_ = -1;
  int status_ = -1;
  std::string shown_;
};

}  // namespace kestrune::testing
