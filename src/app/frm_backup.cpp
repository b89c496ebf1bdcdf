/*
 * Drives the status window's run. FormCreate reads the settings and the host configuration,
 * refuses to run without a usable backup folder or 7-Zip, and builds the S3 client with a retry
 * handler and a retry waiter that a stop cuts short. FormShow posts WM_START_BACKUP, whose handler
 * runs backup() on the UI thread and turns anything it throws into an outcome, a log line and a
 * close. SaveFile starts one transfer thread, and ThreadDone clears TransferThread when it ends;
 * WaitForTransfer and FormCloseQuery pump the event queue until it is cleared. A stop keeps its
 * first reason under stop_mutex_, sets stop_requested_, cuts the transfer and wakes the queue, and
 * CheckStop then throws that reason.
 */
#include "app/frm_backup.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "app/run_limits.h"
#include "app/s3_setup.h"
#include "localfiles/runlog.h"
#include "localfiles/settings.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/text.h"
#include "s3/s3storage.h"

namespace kestrune {

namespace {

constexpr char kBucket[] = "custovel-varomel";
// The longest slice of each wait: a pump or sleep lasts at most this long, so a stop or a finished
// transfer is seen within about 50 ms.
constexpr std::chrono::milliseconds kPumpWait(50);

}  // namespace

TfrmBackup::TfrmBackup(Env& env, Strip& strip, EventQueue& queue, std::vector<std::string> args)
    : env_(env), strip_(strip), queue_(queue), args_(std::move(args)) {}

TfrmBackup::~TfrmBackup() = default;

bool TfrmBackup::FormCreate() {
  strip_.SetCaption("Custovel");
  Bounds = PlaceStrip(env_.Screen(), kStripClientWidth);
  strip_.Place(Bounds.left, Bounds.top, Bounds.width, Bounds.height);
  BucketName = kBucket;
  FolderCode = args_.empty() ? "" : args_[0];
  AutoMode = args_.size() > 1 && args_[1] == "auto";
  // The code is shortened after it is read, so every key built from FolderCode uses the shortened
  // form.
  FolderCode = text::Utf8Prefix(FolderCode, 5);

  ProgramSettings settings;
  std::string ini_path = files::JoinPath(env_.WorkingFolder(), kSettingsFileName);
  try {
    settings = ReadProgramSettings(IniFile::Load(ini_path));
    std::string host_config = files::JoinPath(env_.ExecutableFolder(), kHostConfigName);
    LastLocalBackup = ReadAppSetting(host_config, "appSettings", "UltimoBackUp");
    BackupFolder = ReadAppSetting(host_config, "appSettings", "carpeta_respaldo_auto");
    LastUploadDate = ReadAppSetting(host_config, "appSettings", "ultimo_lzx");
    SevenZipMode = settings.seven_zip_mode;
    PartSizeMB = settings.part_size_mb;
    chkUseSSL = settings.use_ssl;
    CAFile = settings.ca_file;
    // MiB to bytes: a ChunkMiB of 8 gives 8 << 20 = 8388608; 0 stays 0.
    chunk_bytes_ = static_cast<uint64_t>(settings.chunk_mib) << 20;
    // An ObjectLock value that ParseLockMode does not accept falls back to off instead of refusing
    // the run.
    lock_mode_ = s3::ParseLockMode(settings.object_lock).value_or(s3::LockMode::kOff);
    settle_rule_.quiet_seconds = settings.settle_seconds;
    settle_rule_.wait_minutes = settings.settle_wait_minutes;
    // settings_ is assigned only once every read above has succeeded.
    settings_ = settings;
  } catch (const std::exception& e) {
    strip_.ShowMessage(kMsgNoConfig, e.what());
    refused_ = true;
    return false;
  }
  try {
    // A schedule that ScheduleOf rejects by throwing refuses the run in the same way as an
    // unreadable settings file.
    if (std::optional<BandwidthSchedule> schedule = ScheduleOf(settings)) {
      schedule_ = std::make_unique<BandwidthSchedule>(*schedule);
    }
  } catch (const std::exception& e) {
    strip_.ShowMessage(kMsgNoConfig, e.what());
    refused_ = true;
    return false;
  }
  // Every search, every file the run writes and every deletion happens in
  // this folder: it must be one, and not the root of a file system.
  std::string folder_problem = BackupFolderProblem(BackupFolder);
  if (!folder_problem.empty()) {
    strip_.ShowMessage(kMsgNoConfig,
                       "carpeta_respaldo_auto '" + BackupFolder + "' " + folder_problem);
    refused_ = true;
    return false;
  }
  // Only a warning: the run goes on.
  if (files::OthersCanRead(ini_path)) {
    strip_.ShowMessage("Warning: " + ini_path +
                       " holds the S3 credentials and other users can read it (chmod 600 it)");
  }
  if (!files::FileExists(SevenZipProgram())) {
    strip_.ShowMessage(kMsgNo7Zip);
    refused_ = true;
    return false;
  }
  s3_ = MakeS3Client(settings, [this] { return env_.Now(); });
  // A retry is told in the run log and on the strip, from whichever thread
  // makes it; the UI thread keeps its events running while it waits.
  s3_->SetRetryHandler([this](const RetryEvent& e) {
    queue_.Synchronize([this, &e] {
      // Counts are shown from one: retry 0 of retries 2 reads "intento 1 de 3".
      reglog("Reintentando " + activity_ + " (intento " + std::to_string(e.retry + 1) + " de " +
             std::to_string(e.retries + 1) + ") tras " + std::to_string(e.wait.count()) +
             " ms: " + e.reason);
    });
  });
  // The wait before a retry may be long (a Retry-After of minutes): it is
  // cut short by a stop, on either thread, and the UI thread keeps its
  // events running meanwhile.
  s3_->SetRetryWaiter([this](std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (auto now = std::chrono::steady_clock::now(); now < until && !stop_requested_;
         now = std::chrono::steady_clock::now()) {
      // The last slice is the remainder: a 120 ms wait runs as 50, 50 and 20 ms, and it stops
      // early once stop_requested_ is set.
      auto slice =
          std::min(kPumpWait, std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
      if (queue_.OnUiThread()) {
        // Processing events here lets the empty post from RequestStop wake the wait.
        queue_.WaitAndProcess(slice);
      } else {
        std::this_thread::sleep_for(slice);
      }
    }
  });
  TransferThread = nullptr;
  return true;
}

std::string BackupFolderProblem(const std::string& folder) {
  if (text::Trim(folder).empty()) return "no está definida";
  if (!files::FolderExists(folder)) return "no existe o no es una carpeta";
  if (files::IsFileSystemRoot(folder)) return "es la raíz de un sistema de archivos";
  return "";
}

void TfrmBackup::OpenRunLog() {
  try {
    run_log_ = std::make_unique<RunLog>(env_.ExecutableFolder());
  } catch (const std::exception& e) {
    // A run log that cannot be opened (a full disk) never stops a backup.
    run_log_failed_ = true;
    strip_.ShowNote(std::string("No se puede escribir el registro ") + kRunLogName +
                    "; la ejecución sigue sin él: " + e.what());
  }
}

void TfrmBackup::CloseRunLog() {
  run_log_.reset();
}

void TfrmBackup::WriteLogLine(const std::string& message) {
  LocalTime now = env_.Now();
  // The line is kept in run_lines_ before the log is checked, so RunLogLines has it even when the
  // file cannot be written.
  run_lines_.push_back(RunLogLine(now, message));
  if (!run_log_) return;
  try {
    run_log_->WriteLine(now, message);
  } catch (const std::exception& e) {
    // A log line that cannot be written is lost; the run goes on, and
    // standard error says so once.
    if (!run_log_failed_) {
      run_log_failed_ = true;
      strip_.ShowNote(std::string("No se puede escribir el registro ") + kRunLogName +
                      "; se pierden sus líneas: " + e.what());
    }
  }
}

void TfrmBackup::reglog(const std::string& message) {
  WriteLogLine(message);
  strip_.SetStatus(message);
}

void TfrmBackup::FormShow() {
  PostMessage(WM_START_BACKUP);
}

void TfrmBackup::PostMessage(unsigned message) {
  // Dispatch runs later, from the queue, so the backup starts only after FormShow has returned.
  queue_.Post([this, message] { Dispatch(message); });
}

void TfrmBackup::Dispatch(unsigned message) {
  if (message == WM_START_BACKUP) WMStartBackup();
}

void TfrmBackup::WMStartBackup() {
  // Pending events are handled first, so the window is drawn before the run blocks the thread.
  queue_.ProcessPending();
  try {
    backup();
  } catch (const std::exception& e) {
    // The default handler of the UI: show the failure, then end the program.
    // The run log keeps it too, for whoever looks later. A stop asked for
    // (a shutdown, the ceiling) is the failure, whatever the cut step said,
    // and waits for nobody to read a box.
    std::string what = e.what();
    if (stop_requested_) {
      std::lock_guard<std::mutex> lock(stop_mutex_);
      // The reason is read under stop_mutex_ because RequestStop may write it from another thread.
      what = stop_reason_;
    }
    outcome_.Add(RunOutcome::Kind::kEnded, what);
    reglog(what);
    if (stop_requested_) {
      strip_.ShowNote(what);
    } else {
      // Only a failure that no stop caused shows a message box.
      strip_.ShowMessage(what);
    }
    Close();
  }
  // The run watch is dropped whether or not backup() threw.
  watch_.reset();
}

bool TfrmBackup::FormCloseQuery() {
  while (TransferThread != nullptr) queue_.WaitAndProcess(kPumpWait);
  return true;
}

void TfrmBackup::SaveFile(const std::string& file_name, const crypto::FileDigests* digests) {
  strip_.SetStatus("");
  TransferFailed = false;
  ebObjectName = files::BaseName(file_name);
  // The stream is opened before any thread exists, so a file that cannot be opened throws with
  // nothing started.
  auto stream = std::make_unique<LockedFileStream>(file_name);
  if (digests != nullptr) stream->SetKnownDigests(*digests);
  strip_.SetTransferSize(stream->Size());
  auto thread = std::make_unique<TS3Thread>("PUTFILE", BucketName,
                                            FolderCode + "/" + files::BaseName(file_name),
                                            std::move(stream), *s3_, true, *this);
  thread->PutHeaders = WriteHeaders();
  thread->OnTerminate = [this](TS3Thread& t) { ThreadDone(t); };
  // TransferThread is set before Start, so a transfer that ends at once still finds it to clear.
  TransferThread = thread.get();
  TS3Thread::Start(std::move(thread));
}

void TfrmBackup::ThreadDone(TS3Thread& thread) {
  struct Finally {
    TfrmBackup& form;
    TS3Thread& thread;
    // Both steps run in the destructor, so they happen even if the reporting below throws.
    ~Finally() {
      thread.ReleaseStream();
      form.TransferThread = nullptr;
    }
  } finally{*this, thread};
  strip_.SetStatus(thread.ResultMessage);
  LogServiceNotes();
  last_transfer_succeeded_ = thread.Succeeded;
  if (!thread.Succeeded) {
    std::string why = activity_ + ": " + s3_->FailureText();
    int status = s3_->LastStatusCode();
    // A nonempty lock header means the run asked for a lock; a 400, 403 or 501 reply then gets the
    // ObjectLock hint.
    if (!s3::LockHeaders(lock_mode_, 1, 0).empty() &&
        (status == 400 || status == 403 || status == 501)) {
      why += " (ObjectLock=" + s3::LockModeName(lock_mode_) + " en " + kSettingsFileName +
             ": el servicio no aceptó el bloqueo)";
    }
    outcome_.Add(RunOutcome::Kind::kTransfer, why);
  }
}

void TfrmBackup::LogServiceNotes() {
  if (!s3_) return;
  for (const std::string& note : s3_->TakeNotes()) reglog(note);
}

void TfrmBackup::WaitForTransfer() {
  do {
    queue_.ProcessPending();
    // The do-while makes at least one pass of pending events even when no transfer runs.
    if (TransferThread == nullptr) break;
    queue_.WaitAndProcess(kPumpWait);
  } while (TransferThread != nullptr);
}

void TfrmBackup::AbortTransfer() {
  if (s3_) s3_->AbortTransfer();
}

void TfrmBackup::Close() {
  if (FormCloseQuery()) queue_.RequestQuit();
}

void TfrmBackup::UserClose() {
  RequestStop("Ejecución detenida por un pedido de cierre; lo no subido queda para la próxima");
}

void TfrmBackup::RequestStop(const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    // Only the first reason is kept; later calls still set the flag and cut the transfer.
    if (stop_reason_.empty()) stop_reason_ = why;
  }
  // The reason is written before the flag, so CheckStop never throws an empty reason.
  stop_requested_ = true;
  AbortTransfer();
  // The UI thread may be waiting for its queue: the stop is news to it.
  queue_.Post([] {});
}

void TfrmBackup::CheckStop() {
  if (!stop_requested_) return;
  std::lock_guard<std::mutex> lock(stop_mutex_);
  throw Error(stop_reason_);
}

void TfrmBackup::SetCeiling(uint64_t pending_bytes) {
  if (!watch_) return;
  std::optional<BandwidthSchedule> schedule;
  if (schedule_) schedule = *schedule_;
  // A positive max_run_minutes in the settings wins; otherwise the ceiling is derived from the
  // bytes still to send and the schedule.
  int64_t minutes = settings_.max_run_minutes > 0
                        ? settings_.max_run_minutes
                        : DefaultRunCeilingMinutes(pending_bytes, schedule);
  ceiling_minutes_ = minutes;
  // The deadline counts from run_started_, not from now, so a later call can only move the same
  // run's end.
  watch_->SetDeadline(run_started_ + std::chrono::minutes(minutes));
}

void TfrmBackup::FormDestroy() {
  // The in-flight request is cut and the client released only when the run still needed an upload.
  if (UploadNeeded && s3_) {
    s3_->AbortTransfer();
    s3_.reset();
  }
}

int TfrmBackup::ExitStatus() const {
  // A refused start outranks a failed run.
  if (refused_) return kExitRefused;
  return outcome_.Failed() ? kExitFailed : kExitCompleted;
}

}  // namespace kestrune
