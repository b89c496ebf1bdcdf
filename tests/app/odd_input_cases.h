// Odd and hostile inputs, tried against the real program as a careless
// installer would: folder codes, and host configurations of every shape.
// Shared by the tests of the Linux and the Windows program.
#pragma once

#include <functional>

#include "app/backup_run_fixture.h"
#include "app/command_line.h"
#include "localfiles/settings.h"

namespace kestrune {

struct FolderCodeCase {
  std::string code;
  int exit_status;
  std::string says;  // on standard output or error
  bool backs_up;     // into the folder named by its first five characters
};

// What the program's folder and the backup folder hold: names and sizes.
inline std::string Snapshot(const testing::Installation& inst) {
  std::string out;
  for (const std::string& folder : {inst.program_folder, inst.backup_folder}) {
    std::vector<std::string> lines;
    for (auto& e : fs::directory_iterator(folder)) {
      lines.push_back(e.path().filename().string() + " " +
                      std::to_string(e.is_regular_file() ? fs::file_size(e.path()) : 0));
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines) out += l + "\n";
  }
  return out;
}

// Runs the program with the given arguments; the Windows tests answer its
// message boxes and add their text to the result's standard error.
using Runner = std::function<ProcessResult(const std::vector<std::string>&)>;

inline void ExpectFolderCodes(BackupRunFixture& f, const std::vector<FolderCodeCase>& cases, Runner run = nullptr) {
  if (!run) run = [&f](const std::vector<std::string>& args) { return f.RunKestrune(args); };
  int day = 1;
  for (const FolderCodeCase& c : cases) {
    SCOPED_TRACE("folder code '" + ShowableText(c.code.substr(0, 40)) + "'");
    // A new local backup each time, so that every good code has one to pack.
    std::string file = f.Backup(text::ZeroPad(day, 2) + "122026", 20000);
    f.HostConfig(text::ZeroPad(day, 2) + "/12/2026 23:00", "");
    ++day;
    std::string before = Snapshot(f.inst);
    ProcessResult r = run({c.code});
    std::string said = r.out + r.err;
    EXPECT_EQ(r.exit_status, c.exit_status) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    if (!c.backs_up) {
      EXPECT_EQ(Snapshot(f.inst), before) << "nothing written";
      continue;
    }
    std::string folder = text::Utf8Prefix(c.code, 5) + "/";
    std::vector<std::string> keys = f.peer_->Keys();
    EXPECT_NE(std::find(keys.begin(), keys.end(), folder), keys.end()) << folder;
    bool piece = std::any_of(keys.begin(), keys.end(), [&](const std::string& k) {
      return text::StartsWith(k, folder + "QX7BACKUP-00001_001.LZX");
    });
    EXPECT_TRUE(piece) << folder;
  }
}

struct HostConfigCase {
  std::string name;
  std::string text;      // the whole file; "OLD-DATE" stands for the value to rewrite
  bool has_element = true;
  bool symlink = false;  // the configuration is a symbolic link to the file
};

// The host configuration in the forms a careless hand or another tool may
// give it, each naming `folder` as the backup folder.
inline std::vector<HostConfigCase> HostConfigCases(const std::string& folder, bool with_symlink) {
  auto setting = [](const std::string& key, const std::string& value, char q = '"') {
    return std::string("<add key=") + q + key + q + " value=" + q + value + q + " />";
  };
  std::string settings = setting("UltimoBackUp", "20/12/2026 23:00") + setting("carpeta_respaldo_auto", folder) +
                         setting("ultimo_lzx", "OLD-DATE");
  std::vector<HostConfigCase> cases = {
      {"many lines, CR LF, UTF-8",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<configuration>\r\n  <appSettings>\r\n    " +
           setting("UltimoBackUp", "20/12/2026 23:00") + "\r\n    " + setting("carpeta_respaldo_auto", folder) +
           "\r\n    " + setting("ultimo_lzx", "OLD-DATE") + "\r\n  </appSettings>\r\n</configuration>\r\n"},
      {"one line", "<configuration><appSettings>" + settings + "</appSettings><other a=\"1\"/></configuration>"},
      {"single quotes, LF",
       "<?xml version='1.0'?>\n<configuration>\n<appSettings>\n" +
           setting("UltimoBackUp", "20/12/2026 23:00", '\'') + "\n" + setting("carpeta_respaldo_auto", folder, '\'') +
           "\n" + setting("ultimo_lzx", "OLD-DATE", '\'') + "\n</appSettings>\n</configuration>\n"},
      {"a comment that mentions ultimo_lzx",
       "<configuration>\n<!-- ultimo_lzx value=\"keep me\" -->\n<appSettings>\n" + settings +
           "\n</appSettings>\n</configuration>\n"},
      {"Windows-1252 with accents",
       "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\r\n<configuration>\r\n<!-- configuraci\xF3n -->\r\n"
       "<appSettings>\r\n" + settings + "\r\n<add key=\"tienda\" value=\"Espa\xF1" "a\" />\r\n</appSettings>\r\n"
       "</configuration>\r\n"},
      {"without the element",
       "<configuration><appSettings>" + setting("UltimoBackUp", "20/12/2026 23:00") +
           setting("carpeta_respaldo_auto", folder) + "</appSettings></configuration>\n",
       false},
  };
  if (with_symlink) {
    cases.push_back({"a symbolic link", cases[0].text, true, true});
  }
  return cases;
}

// After a whole run, each configuration differs from what it was only in
// the one value, and still reads back; without the element it is untouched
// and the run log says why.
inline void ExpectHostConfigurations(BackupRunFixture& f, const std::vector<HostConfigCase>& cases) {
  std::string config = f.inst.program_folder + "/Morvessa.exe.config";
  for (const HostConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(config);
    fs::remove(f.inst.program_folder + "/archivos_subidos.log");  // the backup files are new again
    std::string file = config;
    if (c.symlink) {
      file = f.inst.root / "host-config-target";
      fs::create_symlink(file, config);
    }
    WriteFile(file, c.text);
    ASSERT_EQ(f.RunKestrune().exit_status, 0) << f.output;
    std::string after = ReadFile(file);
    if (c.has_element) {
      EXPECT_EQ(after, text::ReplaceAll(c.text, "OLD-DATE", Today()));
      EXPECT_EQ(ReadAppSetting(file, "appSettings", "ultimo_lzx"), Today());
    } else {
      EXPECT_EQ(after, c.text);
      std::vector<std::string> log = f.LogMessages();
      EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
        return text::StartsWith(l, "No se escribió ultimo_lzx");
      }));
    }
    EXPECT_EQ(fs::is_symlink(config), c.symlink) << "a link stays a link";
  }
}

}  // namespace kestrune
