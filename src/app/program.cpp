#include "app/program.h"

#include <cstdlib>

#include "app/command_line.h"
#include "app/frm_backup.h"
#include "platform/event_queue.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/signals.h"
#include "platform/text.h"
#include "transport/tls_openssl.h"

namespace kestrune {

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
  return form.ExitStatus();
}

}  // namespace kestrune
