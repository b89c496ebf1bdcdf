#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "platform/console.h"

namespace kestrune::console {

bool InputIsTerminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

std::optional<std::string> ReadHiddenLine(const std::string& prompt) {
  termios saved{};
  bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;  // the Enter still ends the line on the screen
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  // The prompt only once the echo is off: whatever is typed or pasted as
  // soon as it shows must not appear.
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  // Byte by byte: nothing after the line end is taken from the terminal.
  std::string line;
  bool ended = false;
  for (char c;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n <= 0) break;
    if (c == '\n') {
      ended = true;
      break;
    }
    line += c;
  }
  if (terminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  if (!terminal) std::fputs("\n", stderr);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!ended && line.empty()) return std::nullopt;
  return line;
}

}  // namespace kestrune::console
