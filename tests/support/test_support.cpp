/*
 * Starts processes and sockets for the tests on POSIX systems and lays out installations.
 * SpawnInFolder is the one launcher. RunProcess waits on it and reads the captured outputs back
 * from a TempDir, while BackgroundProcess keeps the pid until WaitFor collects the status or the
 * destructor kills it. Installation places a copied binary with its host configuration, settings
 * and 7-Zip, and Run starts it through RunProcess, under the launcher that UseWindowsBuild may
 * set. BucketReader turns s3cmd listings into key lists and leaves the s3cmd call itself to each
 * service.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "localfiles/settings.h"

extern char** environ;

namespace kestrune::testing {

namespace fs = std::filesystem;

pid_t SpawnInFolder(const std::string& program, const std::vector<std::string>& args,
                    const std::string& cwd, const std::string& out_path,
                    const std::string& err_path,
                    const std::map<std::string, std::string>& extra_env, bool own_group) {
  // A small shell changes folder first.
  std::vector<std::string> argv_s = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd, program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into argv_s, which must outlive the spawn call.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Parent variables are copied except those extra_env names, so extra_env both overrides a
    // variable and, with "\x01", removes it.
    if (!extra_env.count(entry.substr(0, entry.find('=')))) env_s.push_back(entry);
  }
  for (auto& [k, v] : extra_env) {
    if (v != "\x01") env_s.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (own_group) {
    // Group 0 makes the child's own pid the group id, which SignalGroup relies on.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // Only a failure to start /bin/sh throws here; a failed cd or exec shows only in the exit
  // status.
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  return pid;
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd,
                         const std::map<std::string, std::string>& extra_env) {
  TempDir capture;
  // The capture folder lives until the function returns, after both outputs have been read.
  pid_t pid = SpawnInFolder(program, args, cwd, capture / "out", capture / "err", extra_env);
  int status = 0;
  // waitpid is retried until it succeeds, for example after an interruption.
  while (waitpid(pid, &status, 0) < 0) {
  }
  ProcessResult result;
  // A process killed by SIGKILL gives 128 + 9 = 137.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = ReadFile(capture / "out");
  result.err = ReadFile(capture / "err");
  return result;
}

BackgroundProcess::BackgroundProcess(const std::string& program,
                                     const std::vector<std::string>& args, const std::string& cwd,
                                     const std::string& out_path, bool own_group)
    : pid_(SpawnInFolder(program, args, cwd, out_path, "/dev/null", {}, own_group)) {}

BackgroundProcess::~BackgroundProcess() {
  // An exit already collected by WaitFor needs nothing. Otherwise the process itself (not its
  // group) is killed and reaped.
  if (status_ >= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

void BackgroundProcess::Signal(int signal) const {
  ::kill(pid_, signal);
}

void BackgroundProcess::SignalGroup(int signal) const {
  ::kill(-pid_, signal);
}

int BackgroundProcess::WaitFor(int timeout_ms) {
  // Polls without blocking every 20 ms: a timeout of 100 checks at 0, 20, …, 100 ms, and 0 checks
  // once. Once collected, status_ stays, and later calls return it at once.
  for (int waited = 0; status_ < 0; waited += 20) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (waited >= timeout_ms) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

int ListenOnLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port lets the kernel choose a free one, which getsockname reads back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    // `done` is checked before the deadline, so a condition that already holds returns true even
    // with a zero timeout.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int ClosedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound, never listened: the port refuses connections
  return ntohs(addr.sin_port);
}

Installation::Installation() {
  // TempDir's operator/ yields plain strings joined with '/'.
  program_folder = root / "program";
  backup_folder = root / "backups";
  fs::create_directories(program_folder);
  fs::create_directories(backup_folder);
  binary = program_folder + "/kestrune";
  fs::copy_file(KESTRUNE_BINARY, binary);
}

void Installation::WriteHostConfig(const std::string& last_local_backup,
                                   const std::string& last_upload) {
  // The backup folder is written through ProgramPath, so a Windows build reads its own form of the
  // path.
  WriteFile(program_folder + "/Morvessa.exe.config",
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
            "<configuration>\r\n"
            "  <appSettings>\r\n"
            "    <add key=\"UltimoBackUp\" value=\"" +
                last_local_backup +
                "\" />\r\n"
                "    <add key=\"carpeta_respaldo_auto\" value=\"" +
                ProgramPath(backup_folder) +
                "\" />\r\n"
                "    <add key=\"ultimo_lzx\" value=\"" +
                last_upload +
                "\" />\r\n"
                "  </appSettings>\r\n"
                "</configuration>\r\n");
}

void Installation::WriteSettings(const std::string& setup_lines, const std::string& access_key_id,
                                 const std::string& secret, const std::string& extra_s3) {
  std::string path = root / "kestrune.ini";
  std::string s3_lines =
      extra_s3.empty()
          ? "Host=127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "\r\nUseSSL=N\r\n"
          : extra_s3;
  WriteFile(path, "[Setup]\r\n" + setup_lines +
                      "[S3]\r\nAccessKeyId=" + EncodeCredential(access_key_id) +
                      "\r\nSecretKey=" + EncodeCredential(secret) + "\r\n" + s3_lines);
  // Replaces the permissions, so only the owner can read or write the file.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

void Installation::UseWindowsBuild(const std::string& build_folder) {
  windows_build = build_folder;
  // The Linux binary is removed, so only the Windows one remains in the folder.
  fs::remove(binary);
  binary = program_folder + "/kestrune.exe";
  fs::copy_file(build_folder + "/kestrune.exe", binary);
  launcher = {"wine"};
}

std::string Installation::ProgramPath(const std::string& path) const {
  if (windows_build.empty()) return path;
  // For example, "/tmp/x" becomes "Z:\tmp\x".
  std::string windows = "Z:" + path;  // Wine's drive for the root folder
  std::replace(windows.begin(), windows.end(), '/', '\\');
  return windows;
}

void Installation::InstallSevenZip() {
  fs::create_directories(root / "7-Zip");
  if (windows_build.empty()) {
    fs::create_symlink("/usr/bin/7z", root / "7-Zip/7z");
    return;
  }
  for (const char* name : {"7z.exe", "7zCon.sfx"}) {
    fs::copy_file(windows_build + "/7-Zip/" + name, root / ("7-Zip/" + std::string(name)),
                  fs::copy_options::overwrite_existing);
  }
}

std::vector<std::string> BucketReader::Keys() const {
  ProcessResult r = S3cmd({"ls", "-r", "s3://" + std::string(kBucket) + "/"});
  if (r.exit_status != 0) throw std::runtime_error("s3cmd ls: " + r.err);
  std::vector<std::string> keys;
  std::istringstream lines(r.out);
  const std::string prefix = "s3://" + std::string(kBucket) + "/";
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(prefix);
    if (at != std::string::npos) keys.push_back(line.substr(at + prefix.size()));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<std::string> BucketReader::OpenUploads() const {
  ProcessResult r = S3cmd({"multipart", "s3://" + std::string(kBucket)});
  if (r.exit_status != 0) throw std::runtime_error("s3cmd multipart: " + r.err);
  std::vector<std::string> keys;
  std::istringstream lines(r.out);
  const std::string prefix = "s3://" + std::string(kBucket) + "/";
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(prefix);
    if (at == std::string::npos) continue;
    std::string key = line.substr(at + prefix.size());
    // The key ends at the first tab of the s3cmd line.
    key = key.substr(0, key.find('\t'));
    if (!key.empty()) keys.push_back(key);  // the header line names the bucket alone
  }
  return keys;
}

std::vector<std::string> BucketReader::Download(const std::string& prefix,
                                                const std::string& folder) const {
  std::filesystem::create_directories(folder);
  ProcessResult r = S3cmd({"get", "--recursive", "--force",
                           "s3://" + std::string(kBucket) + "/" + prefix, folder + "/"});
  if (r.exit_status != 0)
    throw std::runtime_error("s3cmd get --recursive " + prefix + ": " + r.err);
  std::vector<std::string> names;
  // Lists whatever the folder's top level holds after the download, including files that were
  // already there.
  for (auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

ProcessResult Installation::Run(const std::vector<std::string>& args) const {
  std::string cwd = working_folder.empty() ? root.path() : working_folder;
  if (launcher.empty()) return RunProcess(binary, args, cwd);
  // launcher[0] is the program, and the rest are its arguments before the binary; {"wine"} gives:
  // wine …/kestrune.exe args.
  std::vector<std::string> full(launcher.begin() + 1, launcher.end());
  full.push_back(binary);
  full.insert(full.end(), args.begin(), args.end());
  return RunProcess(launcher[0], full, cwd);
}

}  // namespace kestrune::testing
