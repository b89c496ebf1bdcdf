// kestrune-admin's command table: each command's name, what must be ready
// before it runs, and its runner, which checks the arguments after the
// command's name, makes them into the command's request and runs it. The
// entry (main.cpp) handles the options before the command, --help, the
// identity files and the settings; a command is found here or refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin.h"
#include "localfiles/settings.h"

namespace kestrune::admin {

enum class Needs {
  kNothing,              // works on local files alone (encode, keygen)
  kBucket,               // the settings read and a client made for the bucket
  kBucketAndIdentities,  // also the --identity files, read before any request
};

struct Command {
  const char* name;
  Needs needs;
  // `context` is filled as `needs` says; `args` follow the command's name
  // (--identity FILE already taken out). Returns the exit status; an argument
  // that cannot be used is a refusal naming it (kBadRequest).
  int (*run)(Context& context, const ProgramSettings& settings,
             const std::vector<std::string>& args);
};

// Nothing for a name no command has.
const Command* FindCommand(std::string_view name);

// What `--help` prints: "" for the general text, else a command's. Nothing
// for an unknown name.
const std::string* UsageOf(std::string_view command);

// Refuses the request: "kestrune-admin: WHY" on standard error, kBadRequest.
int BadRequest(const std::string& why);

// A whole number from `low` to `high`, written in digits alone.
std::optional<int> Number(const std::string& s, int low, int high);

}  // namespace kestrune::admin
