#include "app/frm_backup.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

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
    test_piece_bytes_ = settings.test_piece_bytes;
  } catch (const std::exception& e) {
    strip_.ShowMessage(kMsgNoConfig, e.what());
    refused_ = true;
    return false;
  }
  try {
    ScheduleOf(settings);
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
      reglog("Reintentando " + activity_ + " (intento " + std::to_string(e.retry + 1) + " de " +
             std::to_string(e.retries + 1) + ") tras " + std::to_string(e.wait.count()) +
             " ms: " + e.reason);
    });
  });
  s3_->SetRetryWaiter([this](std::chrono::milliseconds wait) {
    if (!queue_.OnUiThread()) {
      std::this_thread::sleep_for(wait);
      return;
    }
    auto until = std::chrono::steady_clock::now() + wait;
    for (auto now = std::chrono::steady_clock::now(); now < until;
         now = std::chrono::steady_clock::now()) {
      queue_.WaitAndProcess(
          std::min(kPumpWait, std::chrono::duration_cast<std::chrono::milliseconds>(until - now)));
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
  run_log_ = std::make_unique<RunLog>(env_.ExecutableFolder());
}

void TfrmBackup::CloseRunLog() {
  run_log_.reset();
}

void TfrmBackup::reglog(const std::string& message) {
  if (!run_log_) return;
  try {
    run_log_->WriteLine(env_.Now(), message);
    strip_.SetStatus(message);
  } catch (const std::exception&) {
    // A log line that cannot be written is lost; the run goes on.
  }
}

void TfrmBackup::FormShow() {
  PostMessage(WM_START_BACKUP);
}

void TfrmBackup::PostMessage(unsigned message) {
  queue_.Post([this, message] { Dispatch(message); });
}

void TfrmBackup::Dispatch(unsigned message) {
  if (message == WM_START_BACKUP) WMStartBackup();
}

void TfrmBackup::WMStartBackup() {
  queue_.ProcessPending();
  try {
    backup();
  } catch (const std::exception& e) {
    // The default handler of the UI: show the failure, then end the program.
    // The run log keeps it too, for whoever looks later.
    run_failed_ = true;
    reglog(e.what());
    strip_.ShowMessage(e.what());
    Close();
  }
}

bool TfrmBackup::FormCloseQuery() {
  while (TransferThread != nullptr) queue_.WaitAndProcess(kPumpWait);
  return true;
}

void TfrmBackup::SaveFile(const std::string& file_name, const crypto::FileDigests* digests) {
  strip_.SetStatus("");
  ebObjectName = files::BaseName(file_name);
  auto stream = std::make_unique<LockedFileStream>(file_name);
  if (digests != nullptr) stream->SetKnownDigests(*digests);
  strip_.SetTransferSize(stream->Size());
  auto thread = std::make_unique<TS3Thread>("PUTFILE", BucketName,
                                            FolderCode + "/" + files::BaseName(file_name),
                                            std::move(stream), *s3_, true, *this);
  thread->OnTerminate = [this](TS3Thread& t) { ThreadDone(t); };
  TransferThread = thread.get();
  TS3Thread::Start(std::move(thread));
}

void TfrmBackup::ThreadDone(TS3Thread& thread) {
  struct Finally {
    TfrmBackup& form;
    TS3Thread& thread;
    ~Finally() {
      thread.ReleaseStream();
      form.TransferThread = nullptr;
    }
  } finally{*this, thread};
  strip_.SetStatus(thread.ResultMessage);
  LogServiceNotes();
  last_transfer_succeeded_ = thread.Succeeded;
  if (!thread.Succeeded) any_transfer_failed_ = true;
}

void TfrmBackup::LogServiceNotes() {
  if (!s3_) return;
  for (const std::string& note : s3_->TakeNotes()) reglog(note);
}

void TfrmBackup::WaitForTransfer() {
  do {
    queue_.ProcessPending();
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
  Close();
}

void TfrmBackup::FormDestroy() {
  if (UploadNeeded && s3_) {
    s3_->AbortTransfer();
    s3_.reset();
  }
}

int TfrmBackup::ExitStatus() const {
  if (refused_) return kExitRefused;
  return run_failed_ || any_transfer_failed_ || undelivered_ ? kExitFailed : kExitCompleted;
}

}  // namespace kestrune
