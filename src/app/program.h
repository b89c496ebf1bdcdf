// The program entry, apart from main() so that tests can drive it.
#pragma once

#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/strip.h"

namespace kestrune {

// Runs the program with the command-line arguments after the program name
// and returns the process's exit status.
int RunProgram(const std::vector<std::string>& args, Env& env, Strip& strip);

}  // namespace kestrune
