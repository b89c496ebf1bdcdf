#include <string>
#include <vector>

#include "app/program.h"
#include "platform/env.h"
#include "platform/strip.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto env = kestrune::MakePosixEnv();
  auto strip = kestrune::MakeTerminalStrip();
  return kestrune::RunProgram(args, *env, *strip);
}
