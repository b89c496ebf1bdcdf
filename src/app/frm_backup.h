// TfrmBackup: the status window. It owns the settings, the run state and the
// one S3 client, and runs the backup on the UI thread when it first shows.
//
// Threads: every method runs on the UI thread, except that the transfer
// thread sets TransferFailed (an atomic) while a transfer runs, and that
// RequestStop and AbortTransfer may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/placement.h"
#include "app/run_outcome.h"
#include "catalogue/listing.h"
#include "localfiles/pieces.h"
#include "localfiles/selection.h"
#include "localfiles/settings.h"
#include "localfiles/settle.h"
#include "platform/crypto.h"
#include "platform/env.h"
#include "platform/event_queue.h"
#include "platform/strip.h"
#include "s3/object_lock.h"
#include "s3/s3thread.h"

namespace kestrune {

struct EarlierSet;
class RunLog;
class RunWatch;
class Staging;
class TS3Storage;
struct BandwidthSchedule;

inline constexpr char kMsgManualStart[] = "La aplicación no puede ejecutarse manualmente";
inline constexpr char kMsgNoConfig[] = "No se pudo acceder a la configuración del sistema";
inline constexpr char kMsgNoSockets[] = "Error loading Socket interface (ws2_32.dll)!";
inline constexpr char kMsgNo7Zip[] = "No se encontró 7-Zip, no puede utilizarse este modo";
inline constexpr char kMsgAlreadyRunning[] =
    "Custovel ya se está ejecutando, no puede iniciarse otra vez";
// The subfolder of the backup folder where pieces that no run can deliver
// wait for a person; never emptied by the program.
inline constexpr char kAsideFolderName[] = "kestrune-revisar";
// The lock file of the run, in the executable's folder: one run at a time.
inline constexpr char kLockFileName[] = "kestrune.lock";

inline constexpr unsigned kWmUser = 0x0400;
inline constexpr unsigned WM_START_BACKUP = kWmUser + 1000;

// Exit statuses of the process.
inline constexpr int kExitCompleted = 0;
inline constexpr int kExitFailed = 1;   // a failure ended the run, or a transfer failed
inline constexpr int kExitRefused = 2;  // start-up refused to run

// Why the host's backup folder cannot be the run's: not set, not an
// existing folder, or the root of a file system. Empty when it can.
std::string BackupFolderProblem(const std::string& folder);

class TfrmBackup : public TransferHost {
 public:
  // `args` are the command-line arguments after the program name.
  TfrmBackup(Env& env, Strip& strip, EventQueue& queue, std::vector<std::string> args);
  ~TfrmBackup() override;
  TfrmBackup(const TfrmBackup&) = delete;
  TfrmBackup& operator=(const TfrmBackup&) = delete;

  // Start-up. False when it refused to run (its message has been shown).
  bool FormCreate();
  // Posts WM_START_BACKUP to the window itself.
  void FormShow();
  // Waits, processing events, until no transfer runs; then the close may go on.
  bool FormCloseQuery();
  void FormDestroy();
  // The user's or the system's close request (the close button, SIGINT,
  // SIGTERM): the run ends within seconds, the transfer in flight cut and
  // what it did not deliver left for the next run. Any thread.
  void UserClose();
  // Ends the run at its next step with `why` as its failure, and cuts the
  // request in flight. Any thread; the first reason given stays.
  void RequestStop(const std::string& why);

  void PostMessage(unsigned message);
  void WMStartBackup();
  void backup();
  // Closes the window: waits for the transfer in flight, then ends the event loop.
  void Close();

  // Writes a timestamped line to the run log and shows the text in the
  // status label. Never fails: a line that cannot be written is lost.
  void reglog(const std::string& message);
  // Opens the run log in the executable's folder for this run. Never fails:
  // without a run log the run goes on, and standard error says so once.
  void OpenRunLog();
  void CloseRunLog();

  // Starts the upload of one local file to FolderCode + "/" + its name, with
  // its digests when they are known (the service then refuses the file if
  // it changed since). Throws when the file cannot be opened or a transfer
  // is running.
  void SaveFile(const std::string& file_name, const crypto::FileDigests* digests = nullptr);
  // The completion handler of a transfer; runs on the UI thread.
  void ThreadDone(TS3Thread& thread);
  // Processes events until no transfer runs (always at least one pass).
  void WaitForTransfer();
  // Writes to the run log what the S3 client switched on the service's
  // word (signature version, region), so that an installer can set it.
  void LogServiceNotes();

  // The remote folder: the marker upload (on the transfer thread), the
  // listing into lstItems, LastCopyDate and the caption, and one deletion.
  void CreateCarpetaVirtual();
  void ListBuckets();
  void DeleteBucketItem(const std::string& key);

  // TransferHost
  bool NoTransferRunning() const override { return TransferThread == nullptr; }
  void SetTransferFailed() override { TransferFailed = true; }
  bool UseSSL() const override { return chkUseSSL; }
  void ShowStatusText(const std::string& text) override { strip_.SetStatus(text); }
  EventQueue& UiQueue() override { return queue_; }

  // Cuts the request in flight; safe from any thread.
  void AbortTransfer();
  TS3Storage& Storage() { return *s3_; }

  int ExitStatus() const;
  const RunOutcome& Outcome() const { return outcome_; }
  // [Monitor] PingURL ("" for none): a credential, never to be logged or shown.
  const std::string& PingUrl() const { return settings_.ping_url; }
  // The run log's lines of this run as they were written (or would have
  // been, where the log could not be written), oldest first.
  const std::vector<std::string>& RunLogLines() const { return run_lines_; }

  // Fields of the window, named as the system names them.
  std::string FolderCode;
  std::string BucketName;
  bool AutoMode = false;
  std::string LastLocalBackup;
  std::string BackupFolder;
  std::string LastUploadDate;
  bool SevenZipMode = false;
  int32_t PartSizeMB = 0;
  TS3Thread* TransferThread = nullptr;  // the transfer in flight; it owns itself
  std::atomic<bool> TransferFailed{false};
  std::string ArchivePrefix;
  std::string ArchiveName;
  std::string LastCopyDate;
  uint16_t PartCount = 0;
  bool UploadNeeded = false;
  bool chkUseSSL = false;  // the "Use SSL" check box, set from the settings
  std::string CAFile;
  std::string ebObjectName;
  std::vector<std::string> lstItems;
  StripBounds Bounds;

 private:
  void Dispatch(unsigned message);
  // The steps of the run; each throws what ends the run.
  void RecoverBackupFolder();
  void UploadPendingParts();
  // Pieces an earlier version left without a record, judged with the
  // listing: adopted and uploaded, removed as delivered, or set aside.
  void AdoptEarlierPieces();
  // With ObjectLock set, the bucket's lock is read before anything is
  // uploaded: a bucket without one (or without a default retention for
  // "bucket") ends the run, so that nothing goes up unlocked.
  void CheckObjectLock();
  // Under a lock, the folder marker is written once the listing shows it
  // missing, and then only where it still is (If-None-Match).
  void WriteMissingMarker();
  // Whether the marker waits for the listing: under a lock, or once a run
  // saw the bucket keep versions (a reply's version id; noted beside the
  // ledger in kestrune-versionado), so that runs do not pile up versions.
  bool MarkerAfterListing() const;
  void NoteVersioning();
  // The headers of every object the uploader writes: its lock and the
  // bucket owner's full control, as the settings ask.
  TS3Storage::Headers WriteHeaders() const;
  // Why a set of earlier pieces, all on disk, does not test whole; "" when it does.
  std::string TestEarlierSet(const EarlierSet& set);
  void DecideNumbering(int listing_count);
  // The backup files a run takes (app/new_backups.cpp). The first look at
  // every backup file, when the run starts.
  void LookAtBackups();
  // The candidates among `found` (every backup file, oldest first).
  std::vector<Candidate> Candidates(const std::vector<std::string>& found);
  // Why the run must not skip although the two dates agree: a backup file
  // that waits to be packed ("" when none does).
  std::string NewBackupWaiting();
  // Waits, up to [Setup] SettleWaitMinutes, until nothing writes the files
  // of `taken`; returns those that are settled, in their order. The others
  // are named in the run log and left for the next run.
  std::vector<std::string> WaitUntilSettled(const std::vector<std::string>& taken);
  // Throws, naming the file, when a packed file changed while it was packed.
  void CheckUnchangedByPacking(const std::vector<std::string>& packed);
  // The packed files as their last look before packing saw them.
  std::vector<ArchivedFile> PackedFiles(const std::vector<std::string>& packed) const;
  // Learns from the bucket what earlier runs packed, while no record is kept here.
  void SeedRecordKeep();
  // Writes today's date into the host configuration's ultimo_lzx.
  void WriteUploadDate();
  // The figures of the last set that looked right (no flag, or accepted by
  // the office), to compare a new set's with; empty when none is known.
  std::vector<FileFigures> BaselineFigures() const;
  // While the newest set known here carries a flag the office has not
  // accepted, every run says so and ends with status 1.
  void CheckOwnFlag();
  // Whether the listing shows the office's acceptance of set `base`.
  bool Accepted(const std::string& base) const;
  int PackNewestBackups();
  // Packs the selected files into a staging folder and returns the
  // complete set it made, ready to be marked complete there.
  PieceSet PackInto(Staging& staging, const std::vector<std::string>& taken);
  void UploadParts();
  void ConfirmDeliveries();
  void PruneOldCopies(int listing_count);
  void RemoveDeliveredPieces();
  // Uploads one piece of a set with the digests of its record, which the
  // service checks; a piece of another size, or one that cannot be started,
  // counts as a failed transfer. True when it went through.
  bool UploadPiece(const Piece& piece);
  // Starts the upload of a piece in chunks of ChunkMiB, resuming the one its
  // upload record names (app/chunked_upload.h). Throws when a transfer is running.
  void StartChunkedUpload(const Piece& piece);
  // Aborts the open multipart uploads under the folder that no upload record
  // names (the debris of a killed run). With ChunkMiB only.
  void AbortForgottenUploads();
  // Uploads the pieces of `sets` still in the backup folder, last first,
  // then the record of each set whose pieces all went.
  void UploadSets(const std::vector<PieceSet>& sets);
  // Uploads the record of set `base` from the backup folder: the set is
  // delivered once its record follows its pieces. True when it went through.
  bool UploadRecord(const std::string& base);
  // What the record says of a piece, as the upload sends it; makes what the
  // record lacks (a record of the first form has no SHA-256).
  crypto::FileDigests DigestsFor(const Piece& piece, const std::string& path);
  // Throws the stop's reason once a stop was asked for.
  void CheckStop();
  // Sets the run's ceiling for `pending_bytes` still to send.
  void SetCeiling(uint64_t pending_bytes);
  // A line straight into the run log, the status label untouched.
  void WriteLogLine(const std::string& message);
  void Pump() { queue_.ProcessPending(); }
  std::string Path(const std::string& name) const;
  // The 7-Zip program beside the settings file ("7-Zip/7z", ".exe" on Windows).
  std::string SevenZipProgram() const;
  // The zip part size (50 MiB unless a test sets another).
  int32_t ZipPartSize() const;

  Env& env_;
  Strip& strip_;
  EventQueue& queue_;
  std::vector<std::string> args_;
  std::unique_ptr<TS3Storage> s3_;
  std::unique_ptr<RunLog> run_log_;
  bool refused_ = false;
  int64_t previous_number_ = 0;
  std::string base_name_;
  PieceSet new_set_;  // the set this run packed, once published
  // Pieces whose upload the service accepted in this run, and those the
  // listing after the uploads then showed with their sizes.
  std::vector<ListedObject> delivered_;
  std::vector<std::string> confirmed_;
  std::vector<ListedObject> after_upload_;  // the folder as the listing after the uploads showed it
  std::vector<ListedObject> listed_;        // the folder as the listing of stage 3 showed it
  bool last_transfer_succeeded_ = false;
  std::string activity_;  // what the request in flight is for, as a retry names it
  RunOutcome outcome_;
  bool run_log_failed_ = false;  // told once on standard error
  // The settings as read and checked at start; never changed after. What
  // follows from them is derived once below.
  ProgramSettings settings_;
  // Every run ends: the ceiling and the stop requests.
  uint64_t chunk_bytes_ = 0;                     // [S3] ChunkMiB in bytes; 0: one PUT a piece
  s3::LockMode lock_mode_ = s3::LockMode::kOff;  // [S3] ObjectLock
  SettleRule settle_rule_;                       // [Setup] SettleSeconds, SettleWaitMinutes
  SettleWatch settle_;                           // the run's looks at its backup files
  std::vector<std::string> run_lines_;           // the run log's lines of this run
  std::atomic<int64_t> ceiling_minutes_{0};      // the ceiling in force, as the stop names it
  std::unique_ptr<BandwidthSchedule> schedule_;
  std::chrono::steady_clock::time_point run_started_;
  std::unique_ptr<RunWatch> watch_;
  std::atomic<bool> stop_requested_{false};
  std::mutex stop_mutex_;  // guards stop_reason_
  std::string stop_reason_;
};

}  // namespace kestrune
