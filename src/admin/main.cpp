// kestrune-admin: the entry, its options and the usage of each command.
#include <unistd.h>

#include <ctime>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "app/s3_setup.h"
#include "localfiles/settings.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/net.h"
#include "platform/process.h"
#include "transport/tls_openssl.h"

namespace kestrune::admin {
namespace {

const std::map<std::string, std::string> kUsage = {
    {"",
     "Usage: kestrune-admin [--config FILE] [--bucket NAME] COMMAND ...\n"
     "\n"
     "Commands:\n"
     "  encode                         a credential on standard input, in kestrune.ini's form\n"
     "  list FOLDERCODE [--json]       the backups of one installation, newest first\n"
     "  restore FOLDERCODE [NUMBER|latest] [--to DIR] [--overwrite]\n"
     "                                 one backup's files, downloaded, checked, extracted\n"
     "  report [--stale-days N] [--html FILE]\n"
     "                                 every installation of the bucket, the stale marked\n"
     "\n"
     "The service and its credentials are those of [S3] in ./kestrune.ini (or --config\n"
     "FILE); the bucket is custovel-varomel (or --bucket NAME). Nothing in the bucket is\n"
     "ever written or deleted. COMMAND --help says more of each.\n"
     "\n"
     "Exit status: 0 done; 1 a restore that did not complete, or a report that marks an\n"
     "installation; 2 a request that cannot be done (an unknown command or option, a\n"
     "folder or backup that does not exist).\n"},
    {"encode",
     "Usage: kestrune-admin encode < credential\n"
     "\n"
     "Reads one credential (the access key id or the secret key) on standard input,\n"
     "so that it stays out of the shell's history, and prints it as kestrune.ini's\n"
     "AccessKeyId and SecretKey want it.\n"},
    {"list",
     "Usage: kestrune-admin list FOLDERCODE [--json]\n"
     "\n"
     "The backups of one installation, newest first: number, date and time of its\n"
     "newest piece (UTC), packing (zip parts or 7-Zip volumes), pieces, total size, and\n"
     "whether the set looks complete from the listing alone. --json for scripts.\n"},
    {"restore",
     "Usage: kestrune-admin restore FOLDERCODE [NUMBER|latest] [--to DIR] [--overwrite]\n"
     "\n"
     "Downloads every piece of the backup (the newest when no number is given),\n"
     "checks each against its ETag, joins the zip parts or lays out the 7-Zip\n"
     "volumes, tests the archive and extracts the backup files into DIR (by default\n"
     "a new folder named after the backup). Pieces already downloaded whole are kept,\n"
     "so a restore that was cut off resumes. Files of the same names in DIR are\n"
     "refused unless --overwrite.\n"},
    {"report",
     "Usage: kestrune-admin report [--stale-days N] [--html FILE]\n"
     "\n"
     "Every installation of the bucket: its newest backup, its date and age in days,\n"
     "its size, whether it looks complete, how many backups the folder holds. An\n"
     "installation whose newest backup is older than N days (default 2), incomplete,\n"
     "or missing is marked, and the exit status is then 1. --html writes one\n"
     "self-contained page with the table and a chart of each installation's backup\n"
     "sizes.\n"},
};

int BadRequest(const std::string& why) {
  std::cerr << "kestrune-admin: " << why << "\n";
  return kBadRequest;
}

// The 7-Zip program as the uploader finds it (./7-Zip/7z), else the system's.
std::string SevenZip() {
  std::string beside = ProgramFile("7-Zip/7z");
  if (files::FileExists(beside)) return beside;
#ifdef _WIN32
  return beside;
#else
  return "/usr/bin/7z";
#endif
}

int Run(std::vector<std::string> args) {
  std::string config = "kestrune.ini";
  Context context;
  // Options before the command.
  size_t i = 0;
  for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
    if (args[i] == "--help") {
      std::cout << kUsage.at("");
      return kOk;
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
  if (!kUsage.count(command) || command.empty()) {
    return BadRequest("unknown command '" + command + "' (kestrune-admin --help)");
  }
  for (const std::string& a : rest) {
    if (a == "--help") {
      std::cout << kUsage.at(command);
      return kOk;
    }
  }
  if (command == "encode") {
    if (!rest.empty())
      return BadRequest("encode takes no arguments; the credential comes on standard input");
    return Encode(std::cin, std::cout, std::cerr);
  }

  // Everything else reads the bucket, as the uploader's settings say.
  ProgramSettings settings;
  std::unique_ptr<TS3Storage> s3;
  try {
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
  if (settings.test_piece_bytes > 0)
    context.zip_part_size = static_cast<uint64_t>(settings.test_piece_bytes);

  if (command == "list") {
    bool json = false;
    std::string folder;
    for (const std::string& a : rest) {
      if (a == "--json") {
        json = true;
      } else if (a.rfind("--", 0) == 0 || !folder.empty()) {
        return BadRequest("list: unexpected '" + a + "' (kestrune-admin list --help)");
      } else {
        folder = a;
      }
    }
    if (folder.empty()) return BadRequest("list: which folder code? (kestrune-admin list --help)");
    return List(context, folder, json, std::cout, std::cerr);
  }
  if (command == "restore") {
    RestoreRequest r;
    r.seven_zip = SevenZip();
    std::vector<std::string> plain;
    for (size_t k = 0; k < rest.size(); ++k) {
      if (rest[k] == "--to" && k + 1 < rest.size()) {
        r.to = rest[++k];
      } else if (rest[k] == "--overwrite") {
        r.overwrite = true;
      } else if (rest[k].rfind("--", 0) == 0) {
        return BadRequest("restore: unknown option '" + rest[k] +
                          "' (kestrune-admin restore --help)");
      } else {
        plain.push_back(rest[k]);
      }
    }
    if (plain.empty() || plain.size() > 2)
      return BadRequest("restore: FOLDERCODE [NUMBER|latest] (kestrune-admin restore --help)");
    r.folder_code = plain[0];
    if (plain.size() == 2) r.which = plain[1];
    return Restore(context, r, std::cout, std::cerr);
  }
  ReportRequest r;
  for (size_t k = 0; k < rest.size(); ++k) {
    if (rest[k] == "--stale-days" && k + 1 < rest.size()) {
      const std::string& n = rest[++k];
      if (n.empty() || n.size() > 5 || n.find_first_not_of("0123456789") != std::string::npos) {
        return BadRequest("report: --stale-days wants a number of days, not '" + n + "'");
      }
      r.stale_days = std::stoi(n);
    } else if (rest[k] == "--html" && k + 1 < rest.size()) {
      r.html = rest[++k];
    } else {
      return BadRequest("report: unexpected '" + rest[k] + "' (kestrune-admin report --help)");
    }
  }
  return Report(context, r, std::cout, std::cerr);
}

}  // namespace
}  // namespace kestrune::admin

int main(int argc, char** argv) {
  return kestrune::admin::Run(kestrune::CommandLineArguments(argc, argv));
}
