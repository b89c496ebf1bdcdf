/*
 * Collects the command-line arguments, builds the system environment and status strip, and returns
 * RunProgram's result as the exit status.
 */
#include <string>
#include <vector>

#include "app/program.h"
#include "platform/env.h"
#include "platform/strip.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = kestrune::CommandLineArguments(argc, argv);
  auto env = kestrune::MakeSystemEnv();
  auto strip = kestrune::MakeSystemStrip();
  return kestrune::RunProgram(args, *env, *strip);
}
