#include "app/program.h"

#include <cstdlib>

#include "app/command_line.h"
#include "app/frm_backup.h"
#include "monitor/ping.h"
#include "platform/event_log.h"
#include "platform/event_queue.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/signals.h"
#include "platform/text.h"
#include "transport/tls_openssl.h"

namespace kestrune {

namespace {

// A health-check service takes a body of this much at most.
constexpr size_t kMaxPingBody = 100000;

// The end ping's body: the exit status, then the run log's lines of this
// run, the newest kept when they are too many.
std::string PingBody(int status, const std::vector<std::string>& lines) {
  size_t first = lines.size(), size = 0;
  while (first > 0 && size + lines[first - 1].size() <= kMaxPingBody) size += lines[--first].size();
  std::string body = "exit status " + std::to_string(status) + "\r\n";
  for (size_t i = first; i < lines.size(); ++i) body += lines[i];
  return body;
}

// How the run went, told where people look without opening the run log:
// the system's event log, and the health-check service when one is set.
void ReportRun(TfrmBackup& form, int status, monitor::Pinger* pinger) {
  std::string failures;
  for (const RunOutcome::Entry& e : form.Outcome().entries())
    failures += (failures.empty() ? "" : "; ") + e.what;
  event_log::Report(
      status == kExitCompleted ? event_log::Level::kInformation : event_log::Level::kError,
      "Custovel " + form.FolderCode + ": " +
          (status == kExitCompleted ? std::string("ejecución completada (estado 0)")
                                    : "la ejecución terminó con estado " + std::to_string(status) +
                                          (failures.empty() ? "" : ": " + failures)));
  if (pinger == nullptr) return;
  std::vector<std::string> problems = pinger->Finish(status, PingBody(status, form.RunLogLines()));
  if (problems.empty()) return;
  form.OpenRunLog();
  for (const std::string& line : problems) form.reglog(line);
  form.CloseRunLog();
}

}  // namespace

int RunProgram(const std::vector<std::string>& args, Env& env, Strip& strip) {
  if (net::Startup() != 0) {
    strip.ShowMessage(kMsgNoSockets);
    return kExitRefused;
  }
  if (args.empty() || args[0].empty()) {
    strip.ShowMessage(kMsgManualStart);
    return kExitRefused;
  }
  if (IsHelpRequest(args[0])) {
    strip.PrintText(UsageText());
    return kExitCompleted;
  }
  // The folder code names the remote folder: it must be one, and nothing
  // that could reach beyond it.
  std::string folder_code = text::Utf8Prefix(args[0], 5);
  if (std::string problem = FolderCodeProblem(folder_code); !problem.empty()) {
    strip.ShowMessage(kMsgBadFolderCode, "'" + ShowableText(folder_code) + "' " + problem);
    return kExitRefused;
  }
  strip.SetTitle("Custovel");
  // Without a TLS library sockets keep the plug-in that refuses TLS, and
  // https requests fail while plain http still works.
  LoadTlsLibraries();
  EventQueue queue;
  TfrmBackup form(env, strip, queue, args);
  if (!form.FormCreate()) return kExitRefused;
  // One run at a time: a second one would take the same number and rewrite
  // the pieces that the first is uploading. The system releases the lock
  // when the process ends, however it ends.
  std::unique_ptr<files::LockFile> lock;
  try {
    lock = files::LockFile::TryAcquire(files::JoinPath(env.ExecutableFolder(), kLockFileName));
  } catch (const std::exception& e) {
    strip.ShowMessage(kMsgNoConfig, e.what());
    return kExitRefused;
  }
  if (!lock) {
    strip.ShowMessage(kMsgAlreadyRunning);
    return kExitRefused;
  }

  // The run holds its lock: the health-check service hears that it started,
  // from a thread of its own so that a slow service holds nothing up.
  std::unique_ptr<monitor::Pinger> pinger;
  if (!form.PingUrl().empty()) {
    pinger = std::make_unique<monitor::Pinger>(form.PingUrl(), form.CAFile);
    pinger->Start();
  }

  {
    // SIGINT or SIGTERM (the system shutting down) ends the run within
    // seconds: the transfer in flight is cut at once, from the watcher's
    // thread, since the UI thread may be blocked in a request of its own.
    // A second signal, never needed, ends the process on the spot.
    CloseSignalWatcher close_signals([&form] { form.UserClose(); },
                                     [&form] {
                                       form.AbortTransfer();
                                       std::_Exit(kExitFailed);
                                     });
    // Where the strip has a close button of its own (a window), that is
    // the close request too.
    strip.SetCloseHandler([&form] { form.UserClose(); });
    strip.Show();
    form.FormShow();
    queue.Run();
    strip.SetCloseHandler(nullptr);
  }
  form.FormDestroy();
  int status = form.ExitStatus();
  ReportRun(form, status, pinger.get());
  return status;
}

}  // namespace kestrune
