// kestrune-admin run as the office runs it, beside an installation whose
// uploader made the backups it reads.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/backup_run_fixture.h"

namespace kestrune {

using testing::ProcessResult;

class AdminFixture : public BackupRunFixture {
 public:
  // Call first: Prepare, and kestrune-admin beside the installation.
  void PrepareAdmin() {
    Prepare();
    fs::copy_file(KESTRUNE_ADMIN_BINARY, inst.root / "kestrune-admin");
  }
  // kestrune-admin, run in the installation's folder (its kestrune.ini and 7-Zip).
  ProcessResult Admin(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> all = {"-c", "exec \"$0\" \"$@\" < \"$STDIN_FILE\"",
                                    inst.root / "kestrune-admin"};
    all.insert(all.end(), args.begin(), args.end());
    WriteFile(inst.root / "stdin", input);
    ProcessResult r =
        RunProcess("/bin/sh", all, inst.root.path(), {{"STDIN_FILE", inst.root / "stdin"}});
    said = r.out + r.err;
    return r;
  }
  // The files a restore put into `folder` (the work folder aside), with their bytes.
  std::map<std::string, std::string> Restored(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::directory_iterator(folder)) {
      if (e.is_regular_file()) out[e.path().filename()] = ReadFile(e.path());
    }
    return out;
  }
  std::string said;
};

}  // namespace kestrune
