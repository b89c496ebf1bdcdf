/*
 * Supplies the POSIX implementation of Env: local time from the C clock, sleeping through the
 * standard thread library, the executable's folder read from /proc/self/exe, and the screen size
 * and window lookup handed to the x11 helpers. MakeSystemEnv returns a new PosixEnv on each call,
 * and CommandLineArguments turns argv into strings without the program name.
 */
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "platform/env.h"
#include "platform/x11_display.h"

namespace kestrune {

namespace {

// Used when no display answers: a common laptop screen with a 40-pixel taskbar.
constexpr ScreenSize kDefaultScreen{1366, 728};

class PosixEnv : public Env {
 public:
  LocalTime Now() override { return LocalTimeFromUnix(std::time(nullptr)); }

  void SleepMs(int milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }

  std::string ExecutableFolder() override {
    char buf[PATH_MAX];
    // readlink does not add a terminating zero, so only the returned length n bounds the copy
    // below.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<size_t>(n));
    size_t slash = path.find_last_of('/');
    // For "/app" the slash is at 0 and the root "/" is returned; for "/opt/k/app" the result is
    // "/opt/k".
    return slash == 0 ? "/" : path.substr(0, slash);
  }

  std::string WorkingFolder() override { return "."; }

  ScreenSize Screen() override {
    std::optional<ScreenSize> s = x11::QueryScreen();
    return s ? *s : kDefaultScreen;
  }

  bool WindowWithTitleExists(const std::string& title) override {
    return x11::TopLevelWindowExists(title);
  }
};

}  // namespace

std::unique_ptr<Env> MakeSystemEnv() { return std::make_unique<PosixEnv>(); }

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  // std::min(argc, 1) skips argv[0] when it exists; with argc 0 the range is empty and so is the
  // result.
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

}  // namespace kestrune
