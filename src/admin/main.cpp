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
     "  encode [--ini FILE]            credentials in kestrune.ini's form, or into FILE\n"
     "  list FOLDERCODE [--json]       the backups of one installation, newest first\n"
     "  restore FOLDERCODE [NUMBER|latest] [--to DIR] [--overwrite]\n"
     "                                 one backup's files, downloaded, checked, extracted\n"
     "  report [--stale-days N] [--html FILE] [--json]\n"
     "                                 every installation of the bucket, the stale marked\n"
     "\n"
     "The service and its credentials are those of [S3] in ./kestrune.ini (or --config\n"
     "FILE); the bucket is custovel-varomel (or --bucket NAME). Nothing in the bucket is\n"
     "ever written or deleted. COMMAND --help says more of each.\n"
     "\n"
     "Exit status: 0 done; 1 a restore that did not complete (or delivered a damaged\n"
     "file), or a report that marks an installation; 2 a request that cannot be done\n"
     "(an unknown command or option, a folder or backup that does not exist, files in\n"
     "the way, too little room) or a report that cannot be made (the service, the\n"
     "credentials, the settings).\n"},
    {"encode",
     "Usage: kestrune-admin encode --ini FILE\n"
     "       kestrune-admin encode < credential\n"
     "\n"
     "With --ini, asks for the access key id and the secret key (typed or pasted,\n"
     "never shown) and writes both, encoded, into the [S3] section of FILE: created\n"
     "readable by its owner alone when missing, every other byte kept when not.\n"
     "Nothing secret is printed. Without --ini, at a terminal it asks for both and\n"
     "prints them encoded; from a pipe or a file it reads one credential and prints\n"
     "it encoded. The encoded form is only an obfuscation: keep it as secret as the\n"
     "credential itself.\n"},
    {"list",
     "Usage: kestrune-admin list FOLDERCODE [--json]\n"
     "\n"
     "The backups of one installation, newest first: number, date and time of its\n"
     "newest piece (UTC), packing (zip parts or 7-Zip volumes), pieces, total size, and\n"
     "whether the set looks complete from the listing alone. --json for scripts.\n"},
    {"restore",
     "Usage: kestrune-admin restore FOLDERCODE [NUMBER|latest] [--to DIR] [--overwrite]\n"
     "\n"
     "Restores a backup into DIR (by default a new folder named after it): the newest\n"
     "complete one when no number is given, saying why a newer one was passed over.\n"
     "Before anything is downloaded, files of the same names in DIR are refused\n"
     "(unless --overwrite) and the room on the disk is checked: it needs about the\n"
     "pieces' size plus the files' size. Each piece is checked against its set\n"
     "record's MD5 (or an ETag that is one); a download cut on the way resumes from\n"
     "where it stopped, and pieces downloaded whole are kept, so a restore run again\n"
     "resumes. Every file that is whole arrives, with its time; a damaged one is named\n"
     "and kept as NAME.damaged, and the exit status is then 1.\n"},
    {"report",
     "Usage: kestrune-admin report [--stale-days N] [--html FILE] [--json]\n"
     "\n"
     "Every installation of the bucket, marked ones first (then the oldest first):\n"
     "its newest backup, its date and age in days, its size, whether it looks\n"
     "complete, how many backups the folder holds. An installation whose newest\n"
     "backup is older than N days (default 2), incomplete, or missing is marked.\n"
     "--json prints one object an installation instead of the table; --html writes\n"
     "one self-contained page (a search box, a filter for marked ones, sortable\n"
     "columns, a chart of each installation's backup sizes).\n"
     "Exit status: 0 none marked, 1 some marked, 2 the report cannot be made.\n"},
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
    std::string ini;
    if (rest.size() == 2 && rest[0] == "--ini") {
      ini = rest[1];
    } else if (!rest.empty()) {
      return BadRequest("encode: [--ini FILE] only; the credentials come on standard input");
    }
    return Encode(ini, std::cin, std::cout, std::cerr);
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
    } else if (rest[k] == "--json") {
      r.json = true;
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
