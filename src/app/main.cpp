#include <string>
#include <vector>

#include "app/program.h"
#include "platform/env.h"
#include "platform/strip.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto env = kestrune::MakeSystemEnv();
  auto strip = kestrune::MakeSystemStrip();
  return kestrune::RunProgram(args, *env, *strip);
}
