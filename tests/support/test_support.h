// Helpers shared by the tests: temporary folders, file writing, running the
// real program binary, and fakes of the platform's Env and Strip.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/strip.h"

namespace kestrune::testing {

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& contents);
// Copies a folder with everything under it (links as links), each file
// keeping its modification time, as a copy of an installation must: a run
// tells a backup file that changed since it was packed by its time.
void CopyTree(const std::string& from, const std::string& to);
// A backup file as the host leaves it: written and finished an hour ago, so
// that a run takes it at once (a run waits for a file still being written).
void WriteBackupFile(const std::string& path, const std::string& contents);
// Bytes that do not compress, the same for the same seed.
std::string PseudoRandomBytes(size_t n, unsigned seed);
// A calendar time (weekday and offset as given).
LocalTime At(int year, int month, int day, int hour, int minute, int second, int weekday = 0,
             int utc_offset_minutes = 0);
// A socket listening on 127.0.0.1 on a free port; returns its descriptor.
int ListenOnLoopback(int& port);
std::string ReadFile(const std::string& path);

struct ProcessResult {
  int exit_status = -1;  // 128 + signal when killed by a signal
  std::string out;
  std::string err;
};

// Starts `program` with `args` in folder `cwd`, standard input on /dev/null
// and the outputs to the given files. `extra_env` adds variables; a name
// mapped to "\x01" is removed from the environment instead. With
// `own_group` the program leads a process group of its own (its id is the
// group's), so that it can be killed with every child it starts.
pid_t SpawnInFolder(const std::string& program, const std::vector<std::string>& args,
                    const std::string& cwd, const std::string& out_path,
                    const std::string& err_path,
                    const std::map<std::string, std::string>& extra_env = {},
                    bool own_group = false);

// Runs `program` with `args` in folder `cwd`, with the extra environment
// variables, and waits for it.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd,
                         const std::map<std::string, std::string>& extra_env = {});

// A program running in the background; waited for (or killed) on destruction.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                    const std::string& cwd, const std::string& out_path = "/dev/null",
                    bool own_group = false);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  void Signal(int signal) const;
  // Signals the process group it leads (started with `own_group`).
  void SignalGroup(int signal) const;
  // The exit status once it has ended within `timeout_ms`; -1 while it runs.
  int WaitFor(int timeout_ms);

 private:
  int pid_ = -1;
  int status_ = -1;
};

// Polls `done` until it holds or `timeout_ms` passed: waiting for an event
// (a byte at a proxy, a file, a log line), never guessing with a fixed sleep.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 60000);

// A loopback port on which nothing listens.
int ClosedLoopbackPort();

// An installation as the host application lays it out: the program copied
// into its folder with the host configuration beside it, the settings file
// and "7-Zip/7z" in the working folder, and a backup folder. The Linux
// program by default; the Windows one under Wine after UseWindowsBuild.
struct Installation {
  TempDir root;
  std::string program_folder;  // holds the binary and the host configuration
  std::string backup_folder;
  std::string binary;
  std::vector<std::string> launcher;  // what runs the binary ("wine"); empty: itself
  std::string windows_build;          // the Windows build's folder, when one is used
  std::string working_folder;         // where runs start; empty: `root`

  Installation();
  // Switches to the Windows program of `build_folder` (kestrune.exe, and
  // 7-Zip/ with 7z.exe and 7zCon.sfx), run under Wine with the environment's
  // WINEPREFIX and DISPLAY; the host configuration then names folders as
  // Windows does ("Z:\tmp\...").
  void UseWindowsBuild(const std::string& build_folder);
  // A folder as the program sees it.
  std::string ProgramPath(const std::string& path) const;
  void WriteHostConfig(const std::string& last_local_backup, const std::string& last_upload);
  // kestrune.ini with the given Setup lines and credentials (plain text;
  // encoded here). Without S3 lines of its own the service is a loopback
  // port that refuses: a test never reaches beyond this machine.
  void WriteSettings(const std::string& setup_lines, const std::string& access_key_id = "AKID",
                     const std::string& secret = "secret-key", const std::string& extra_s3 = "");
  void InstallSevenZip();
  ProcessResult Run(const std::vector<std::string>& args) const;
};

// What a test reads of a bucket, through a client that has nothing in
// common with the program's own (s3cmd, configured by each service).
class BucketReader {
 public:
  static constexpr char kBucket[] = "custovel-varomel";

  virtual ~BucketReader() = default;
  // The keys of the bucket, sorted.
  std::vector<std::string> Keys() const;
  // Every object under `prefix` ("ABCDE/"), in one s3cmd run, into `folder`
  // under its name without the prefix; returns those names, sorted.
  std::vector<std::string> Download(const std::string& prefix, const std::string& folder) const;
  // The keys of the multipart uploads the service keeps open, as s3cmd
  // lists them (a service without the call fails the test).
  std::vector<std::string> OpenUploads() const;

 protected:
  // s3cmd with the service's address and credentials.
  virtual ProcessResult S3cmd(const std::vector<std::string>& args) const = 0;
};

// A clock, folders, screen and windows that the test sets.
class FakeEnv : public Env {
 public:
  LocalTime now;
  std::string exe_folder = ".";
  std::string working_folder = ".";
  ScreenSize screen{1920, 1040};
  std::vector<std::string> open_windows;
  int slept_ms = 0;
  std::function<void()> on_sleep;  // runs after every sleep

  LocalTime Now() override { return now; }
  void SleepMs(int ms) override {
    slept_ms += ms;
    if (on_sleep) on_sleep();
  }
  std::string ExecutableFolder() override { return exe_folder; }
  std::string WorkingFolder() override { return working_folder; }
  ScreenSize Screen() override { return screen; }
  bool WindowWithTitleExists(const std::string& title) override;
};

// A strip that records what it was asked to show.
class RecordingStrip : public Strip {
 public:
  std::string title, caption, status;
  std::vector<std::string> captions, statuses, messages, notes;
  std::string printed;

  void SetTitle(const std::string& t) override { title = t; }
  void SetCaption(const std::string& c) override {
    caption = c;
    captions.push_back(c);
  }
  std::string Caption() const override { return caption; }
  void SetStatus(const std::string& s) override {
    status = s;
    statuses.push_back(s);
  }
  std::string Status() const override { return status; }
  void ShowMessage(const std::string& message, const std::string&) override {
    messages.push_back(message);
  }
  void ShowNote(const std::string& text) override { notes.push_back(text); }
  void PrintText(const std::string& text) override { printed += text; }
};

}  // namespace kestrune::testing
