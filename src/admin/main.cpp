// kestrune-admin: the options before the command, --help, and what a
// command needs made ready (commands.h) before it runs.
#include <unistd.h>

#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "admin/commands.h"
#include "app/s3_setup.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/net.h"
#include "transport/tls_openssl.h"

namespace kestrune::admin {
namespace {

// Options are read until the first argument that does not start with "--", which is the command.
// An option missing its value, such as a final "--config", fails its own test and falls through to
// the unknown-option refusal.
int Run(std::vector<std::string> args) {
  std::string config = "kestrune.ini";
  Context context;
  // Options before the command.
  size_t i = 0;
  for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
    if (args[i] == "--help") {
      std::cout << *UsageOf("");
      return kOk;
    }
    if (args[i] == "--min-size" && i + 1 < args.size()) {
      // "--min-size 25" sets min_size_share to 0.25; "0", "101" and "25%" are refused.
      std::optional<int> n = Number(args[++i], 1, 100);
      if (!n)
        return BadRequest("--min-size wants a percentage from 1 to 100, not '" + args[i] + "'");
      context.health.min_size_share = *n / 100.0;
      continue;
    }
    if ((args[i] == "--config" || args[i] == "--bucket") && i + 1 < args.size()) {
      (args[i] == "--config" ? config : context.bucket) = args[i + 1];
      ++i;
      continue;
    }
    return BadRequest("unknown option '" + args[i] + "' (kestrune-admin --help)");
  }
  if (i == args.size()) return BadRequest("no command (kestrune-admin --help)");
  std::string command = args[i];
  std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
  const Command* found = FindCommand(command);
  if (found == nullptr)
    return BadRequest("unknown command '" + command + "' (kestrune-admin --help)");
  // A --help anywhere after the command wins before identities are loaded or any settings file is
  // needed.
  for (const std::string& a : rest) {
    if (a == "--help") {
      std::cout << *UsageOf(command);
      return kOk;
    }
  }
  // These commands get default settings and a context with no client, so no settings file has to
  // exist.
  if (found->needs == Needs::kNothing) return found->run(context, ProgramSettings{}, rest);
  if (found->needs == Needs::kBucketAndIdentities) {
    // --identity FILE, repeatable: read before anything is fetched.
    std::vector<std::string> identity_files, others;
    // Each --identity is removed together with its FILE and the other arguments keep their order.
    // When no --identity is given, LoadIdentities receives an empty list and returns no secrets.
    for (size_t k = 0; k < rest.size(); ++k) {
      if (rest[k] == "--identity") {
        if (k + 1 == rest.size()) return BadRequest(command + ": --identity wants a FILE");
        identity_files.push_back(rest[++k]);
      } else {
        others.push_back(rest[k]);
      }
    }
    rest = others;
    std::string why;
    std::optional<std::vector<std::string>> secrets = LoadIdentities(identity_files, why);
    if (!secrets) return BadRequest(why);
    context.identities = std::move(*secrets);
  }

  // Everything else reads the bucket, as the uploader's settings say.
  ProgramSettings settings;
  // Run owns the client; context.s3 only points at it, so it stays valid until the command at the
  // end returns.
  std::unique_ptr<TS3Storage> s3;
  try {
    // Any exception from reading the settings, loading TLS or making the client becomes a refusal
    // naming its message.
    if (!files::FileExists(config)) return BadRequest("no settings file '" + config + "'");
    settings = ReadProgramSettings(IniFile::Load(config));
    if (net::Startup() != 0) return BadRequest("the system's sockets cannot be used");
    LoadTlsLibraries();
    s3 = MakeS3Client(settings, [] { return LocalTimeFromUnix(std::time(nullptr)); });
  } catch (const std::exception& e) {
    return BadRequest(std::string("the settings cannot be used: ") + e.what());
  }
  context.s3 = s3.get();
  context.now = std::time(nullptr);
  context.terminal = ::isatty(1) == 1;
  // Shifts the admin's clock by whole days; a value of 3 adds 259200 seconds.
  context.now += static_cast<std::time_t>(settings.test_admin_clock_days) * 86400;
  // A value of zero or below leaves the context's zip_part_size as it was.
  if (settings.test_piece_bytes > 0)
    context.zip_part_size = static_cast<uint64_t>(settings.test_piece_bytes);

  return found->run(context, settings, rest);
}

}  // namespace
}  // namespace kestrune::admin

int main(int argc, char** argv) {
  return kestrune::admin::Run(kestrune::CommandLineArguments(argc, argv));
}
