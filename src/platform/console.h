// Standard input as a person types into it: whether it is a terminal, and a
// line read with its echo off, so that a secret typed or pasted there shows
// nowhere and stays out of the shell's history.
#pragma once

#include <optional>
#include <string>

namespace kestrune::console {

bool InputIsTerminal();

// Writes `prompt` to standard error, reads one line from standard input
// with the terminal's echo off (restored afterwards, whatever happens), and
// ends the prompt's line. The line comes without its line end; nothing when
// the input ended first.
std::optional<std::string> ReadHiddenLine(const std::string& prompt);

}  // namespace kestrune::console
