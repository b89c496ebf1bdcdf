// The operating-system services that tests need to control: clock, sleep,
// folders, screen and window lookup. The program makes one system Env in main
// and hands references down; tests use a fake.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/strip.h"

namespace kestrune {

class Env {
 public:
  virtual ~Env() = default;
  virtual LocalTime Now() = 0;
  virtual void SleepMs(int milliseconds) = 0;
  // The folder of the running executable: host configuration, run log, ledger.
  virtual std::string ExecutableFolder() = 0;
  // The folder that "./" paths (settings file, 7-Zip) are relative to.
  virtual std::string WorkingFolder() = 0;
  virtual ScreenSize Screen() = 0;
  // Whether a top-level window with exactly this title is open now.
  virtual bool WindowWithTitleExists(const std::string& title) = 0;
};

// The command-line arguments after the program's name, as UTF-8 text. On
// Windows they are read from the wide command line, so that a folder code
// with letters outside the ANSI code page arrives whole.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// The real services of this system. On POSIX systems, with an X display
// reachable, the screen and the windows are the display's; without one, a
// default screen and no windows.
std::unique_ptr<Env> MakeSystemEnv();

}  // namespace kestrune
