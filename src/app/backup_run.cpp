// The backup run: one unattended pass, stage by stage.
//
// What is on disk at every instant: new pieces are made in a staging folder
// and appear in the backup folder only as a complete set with its record
// (localfiles/staging.h); the ledger names a file only once its pieces are
// on stable storage; a piece leaves the backup folder only once a listing
// after the uploads shows it in the bucket with its size; and old copies go
// only then, never the newest backup that the listing shows complete.
#include <algorithm>
#include <set>

#include "app/command_line.h"
#include "app/frm_backup.h"
#include "app/run_limits.h"
#include "app/write_headers.h"
#include "catalogue/remote_folder.h"
#include "encryption/set_key.h"
#include "localfiles/multipart_record.h"
#include "localfiles/packers.h"
#include "localfiles/record_keep.h"
#include "localfiles/runlog.h"
#include "localfiles/sampling.h"
#include "localfiles/search.h"
#include "localfiles/settings.h"
#include "localfiles/staging.h"
#include "localfiles/zip_parts.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "s3/s3storage.h"

namespace kestrune {

namespace {

constexpr char kBackupToolWindow[] = "Varomel - Salvatrix";
constexpr int kPauseMs = 2000;

}  // namespace

std::string TfrmBackup::Path(const std::string& name) const {
  return files::JoinPath(BackupFolder, name);
}

std::string TfrmBackup::SevenZipProgram() const {
  return ProgramFile(files::JoinPath(env_.WorkingFolder(), "7-Zip/7z"));
}

int32_t TfrmBackup::ZipPartSize() const {
  return settings_.test_piece_bytes > 0 ? static_cast<int32_t>(settings_.test_piece_bytes)
                                        : kZipPartSize;
}

void TfrmBackup::CreateCarpetaVirtual() {
  strip_.SetStatus("");
  activity_ = "la marca de carpeta " + FolderCode + "/";
  auto thread = std::make_unique<TS3Thread>("PUTFILE", BucketName, FolderCode + "/",
                                            std::make_unique<MemoryStream>("A"), *s3_, true, *this);
  thread->PutHeaders = WriteHeaders();
  // Under a lock every write stays as a version of its own: the marker is
  // written only where it is missing.
  thread->IfAbsent = MarkerAfterListing();
  TransferThread = thread.get();
  s3_->SetUseSSL(chkUseSSL);
  thread->OnTerminate = [this](TS3Thread& t) { ThreadDone(t); };
  TS3Thread::Start(std::move(thread));
}

void TfrmBackup::ListBuckets() {
  strip_.SetStatus("");
  lstItems.clear();
  s3_->SetUseSSL(chkUseSSL);
  // The folder's own prefix, with its slash, so that no other installation's
  // keys are ever taken for this one's.
  std::string prefix = FolderCode + "/";
  activity_ = "el listado de " + prefix;
  FolderListing listing;
  try {
    listing = ListFolder(*s3_, BucketName, prefix);
  } catch (...) {
    LogServiceNotes();
    throw;
  }
  LogServiceNotes();
  size_t ignored = 0;
  listed_.clear();
  for (const ListedObject& o : listing.objects) {
    if (!IsKeyOfFolder(o.key, prefix)) {
      ++ignored;
      continue;
    }
    lstItems.push_back(o.key);
    listed_.push_back(o);
    LastCopyDate = LastCopyDateText(o.last_modified);
  }
  if (ignored > 0) {
    reglog("El listado trajo " + std::to_string(ignored) + " claves fuera de " + prefix +
           "; no se cuentan ni se borran");
  }
  if (!LastCopyDate.empty()) {
    strip_.SetCaption(strip_.Caption() + LastCopyCaptionSuffix(LastCopyDate));
  }
}

void TfrmBackup::DeleteBucketItem(const std::string& key) {
  s3_->SetUseSSL(chkUseSSL);
  activity_ = "el borrado de " + key;
  if (!s3_->DeleteObject(BucketName, key)) {
    strip_.SetStatus("Error eliminando backup");
    // A refused delete is a policy that does not match the settings: seen,
    // not ignored.
    outcome_.Add(RunOutcome::Kind::kAttention,
                 "Error eliminando backup " + key + ": " + s3_->FailureText() +
                     ". Con una clave que no puede borrar, ponga Prune=N en [S3] de " +
                     kSettingsFileName);
    reglog(outcome_.entries().back().what);
  }
  LogServiceNotes();
}

void TfrmBackup::WriteMissingMarker() {
  std::string marker = FolderCode + "/";
  if (std::find(lstItems.begin(), lstItems.end(), marker) != lstItems.end()) return;
  CreateCarpetaVirtual();
  WaitForTransfer();
  if (!last_transfer_succeeded_) return;
  // Counted as the listing would have shown it, written before.
  lstItems.insert(lstItems.begin(), marker);
  listed_.insert(listed_.begin(), ListedObject{marker, "", 1, "", true, ""});
}

TS3Storage::Headers TfrmBackup::WriteHeaders() const {
  return HeadersForWrites(settings_, s3_->ServiceUnixTime());
}

void TfrmBackup::CheckObjectLock() {
  if (lock_mode_ == s3::LockMode::kOff) return;
  std::string setting = "ObjectLock=" + s3::LockModeName(lock_mode_) + " en " + kSettingsFileName;
  s3_->SetUseSSL(chkUseSSL);
  activity_ = "la lectura del bloqueo del bucket " + BucketName;
  reglog("Leyendo el bloqueo del bucket...");
  std::string reply;
  bool read = s3_->Request("GET", BucketName, "", {{"object-lock", ""}}, {}, "", &reply);
  LogServiceNotes();
  if (!read && s3_->LastStatusCode() == 404 &&
      !text::Contains(s3_->FailureText(), "NoSuchBucket")) {
    throw Error(setting + ": el bucket " + BucketName + " no tiene Object Lock (" +
                s3_->FailureText() + "); no se sube nada sin bloqueo");
  }
  if (!read) {
    throw Error(setting + ": no se pudo leer el bloqueo del bucket " + BucketName + " (" +
                s3_->FailureText() + "); no se sube nada sin bloqueo");
  }
  std::optional<s3::LockConfiguration> lock = s3::ParseLockConfiguration(reply);
  if (!lock || !lock->enabled) {
    throw Error(setting + ": el bucket " + BucketName +
                " no tiene Object Lock; no se sube nada sin bloqueo");
  }
  if (lock_mode_ == s3::LockMode::kBucket && lock->default_mode.empty()) {
    throw Error(setting + ": el bucket " + BucketName +
                " no tiene retención por defecto; no se sube nada sin bloqueo");
  }
  std::string held =
      lock->default_mode.empty()
          ? "sin retención por defecto"
          : lock->default_mode + " " + std::to_string(lock->default_days) + " días por defecto";
  reglog("Bloqueo del bucket: " + held);
}

void TfrmBackup::backup() {
  // Stage 0.
  ArchivePrefix = "QX7";
  LastCopyDate.clear();
  OpenRunLog();
  // Every run ends: past its ceiling, or at a stop request, the transfer in
  // flight is cut and the run ends at its next step.
  run_started_ = std::chrono::steady_clock::now();
  watch_ = std::make_unique<RunWatch>([this] {
    RequestStop("Ejecución detenida: alcanzó su límite de " +
                std::to_string(ceiling_minutes_.load()) +
                " minutos (MaxRunMinutes); lo no subido queda para la próxima");
  });
  LookAtBackups();
  RecoverBackupFolder();
  SetCeiling(PendingSetBytes(BackupFolder));
  CheckObjectLock();
  AbortForgottenUploads();

  UploadPendingParts();  // stage 1

  // Stage 2: the folder marker. Under a lock, or in a bucket a run saw keep
  // versions, it waits for the listing: each write would stay as a version
  // of its own, and a versioned gateway may not honour If-None-Match.
  CheckStop();
  reglog("Accediendo a la nube...");
  Pump();
  bool marker_after_listing = MarkerAfterListing();
  if (!marker_after_listing) {
    CreateCarpetaVirtual();
    WaitForTransfer();
    NoteVersioning();
  }

  // Stage 3: the listing.
  CheckStop();
  reglog("Asignando espacio...");
  WriteLogLine("Folder: " + FolderCode);
  Pump();
  ListBuckets();
  if (marker_after_listing) WriteMissingMarker();
  AdoptEarlierPieces();
  SeedRecordKeep();
  reglog("Verificando copias...");
  Pump();

  // Stage 4: numbering and decision.
  // Records travel with their sets, and the office's verification notes
  // lie beside them, but neither is a key of its own to the rules that count
  // the listing: pruning begins when it always did.
  int listing_count =
      static_cast<int>(std::count_if(lstItems.begin(), lstItems.end(), [](const std::string& key) {
        std::string name = KeyName(key);
        return !ParseRecordName(name) && !ParseVerificationName(name) && !ParseAcceptanceName(name);
      }));
  DecideNumbering(listing_count);
  if (!UploadNeeded && !AutoMode) {
    // The two dates agree, but they are only texts: a clock that ran ahead
    // once, or a host that writes its date late, must not cost a backup.
    if (std::string waiting = NewBackupWaiting(); !waiting.empty()) {
      reglog("ultimo_lzx coincide con UltimoBackUp, pero " + waiting + ": no se omite la copia");
      UploadNeeded = true;
    }
  }
  if (!UploadNeeded && !AutoMode) {
    ConfirmDeliveries();  // what stages 1 and 3 delivered
    RemoveDeliveredPieces();
    CheckOwnFlag();
    CloseRunLog();
    Close();
    return;
  }

  // Stage 5: the local backup tool must have finished.
  while (env_.WindowWithTitleExists(kBackupToolWindow)) {
    CheckStop();
    reglog("Esperando finalización de backup local...");
    Pump();
    env_.SleepMs(kPauseMs);
  }

  CheckStop();
  int selected = PackNewestBackups();  // stages 6 to 8
  SetCeiling(PendingSetBytes(BackupFolder));
  if (selected == 0 || PartCount == 0) {
    reglog("No hay archivos a subir...");
    Pump();
    ConfirmDeliveries();  // what stages 1 and 3 delivered
    RemoveDeliveredPieces();
  } else {
    UploadParts();  // stage 9
    CheckStop();

    // Stage 10: the upload date goes back to the host configuration.
    WriteUploadDate();

    ConfirmDeliveries();
    PruneOldCopies(listing_count);  // stage 11
    RemoveDeliveredPieces();        // stage 12
    strip_.SetCaption("Custovel - Proceso finalizado");
  }

  CheckOwnFlag();
  // Stage 13.
  env_.SleepMs(kPauseMs);
  CloseRunLog();
  Close();
}

void TfrmBackup::RecoverBackupFolder() {
  Recovery done =
      kestrune::RecoverBackupFolder(BackupFolder, ArchivePrefix, env_.ExecutableFolder());
  for (const std::string& base : done.published) {
    reglog("Juego completo de una ejecución interrumpida listo para subir: " + base);
  }
  for (const std::string& base : done.ledgered) {
    reglog("Escrito en " + std::string(kLedgerName) + " el bloque que le faltaba a " + base);
  }
  for (const std::string& folder : done.discarded) {
    reglog("Eliminada la carpeta de un empaquetado interrumpido: " + folder);
  }
  for (const std::string& name : done.leftovers) reglog("Eliminado archivo sobrante: " + name);
  if (!done.ledger_failure.empty()) {
    // Nothing is lost: the records keep naming the files, and the next run
    // writes their blocks; but the run must say that it could not.
    std::string why =
        "No se pudo completar " + std::string(kLedgerName) + ": " + done.ledger_failure;
    reglog(why);
    strip_.ShowNote(why);
    outcome_.Add(RunOutcome::Kind::kAttention, why);
  }
  // The host configuration's rewrite may have been cut short before its rename.
  std::string config_temp =
      files::JoinPath(env_.ExecutableFolder(), kHostConfigName) + ".kestrune-tmp";
  if (files::DeleteFileIgnoringErrors(config_temp)) {
    reglog("Eliminado archivo sobrante: " + files::BaseName(config_temp));
  }
}

void TfrmBackup::DecideNumbering(int listing_count) {
  previous_number_ = 0;
  UploadNeeded = true;
  if (listing_count > 0 && HasBackupKey(lstItems)) {
    previous_number_ = PreviousBackupNumber(lstItems);
    UploadNeeded = !(LastUploadDate == LastLocalBackup && !LastLocalBackup.empty());
  }
  // A set still waiting in the backup folder keeps its number: the new one
  // must not take its names.
  int64_t next = std::max(previous_number_, HighestPendingNumber(BackupFolder)) + 1;
  base_name_ = ArchivePrefix + "BACKUP-" + text::ZeroPad(next, 5);
  ArchiveName = base_name_ + (SevenZipMode ? ".exe" : ".LZX");
}

PieceSet TfrmBackup::PackInto(Staging& staging, const std::vector<std::string>& taken) {
  // The set's password lives in this run's memory only: on disk it exists
  // sealed to the office's keys, so this PC cannot open the set again.
  std::string password = settings_.encrypt_to.empty() ? "" : set_key::NewPassword();
  crypto::WipeOnExit wipe(password);
  PieceSet set;
  if (SevenZipMode) {
    std::string volume_size = settings_.test_piece_bytes > 0
                                  ? std::to_string(settings_.test_piece_bytes) + "b"
                                  : std::to_string(PartSizeMB) + "m";
    set = PackWithSevenZip(
        SevenZipProgram(), volume_size, staging.Path(ArchiveName), taken, queue_, strip_,
        [this] { return stop_requested_.load(); }, password);
    PartCount = static_cast<uint16_t>(set.pieces.size() - 1);
  } else {
    // Straight into its parts: each backup file read once, each byte written once.
    set.base = base_name_;
    set.pieces =
        PackZipIntoParts(staging.Path(base_name_), taken, static_cast<uint64_t>(ZipPartSize()),
                         password, s3_->SignsPayloadHash(), PartCount);
  }
  if (!password.empty()) {
    // Last, so that a listing holding it names a set whose archive is whole.
    set.pieces.push_back(
        WriteKeyFile(staging.folder(), base_name_, settings_.encrypt_to, password));
    set.recipients = settings_.encrypt_to;
  }
  return set;
}

int TfrmBackup::PackNewestBackups() {
  // Stage 6: selecting and packing, into a staging folder of this run.
  reglog("Comprimiendo archivos...");
  Pump();
  FileList found;
  FileList taken;
  FileList unnamed;
  PartCount = 0;
  std::unique_ptr<Staging> staging;
  PieceSet set;
  try {
    Buscar(BackupFolder, "*.bak", true, found, kAttrArchive, &unnamed);
    for (const std::string& path : unnamed) {
      reglog("No se empaqueta un archivo cuyo nombre lleva un carácter de control: '" +
             ShowableText(files::BaseName(path)) + "'");
    }
    // A file that a complete set waiting here names is packed already,
    // whether or not the ledger could say so yet.
    for (const Candidate& c : Candidates(found)) {
      if (!c.changed.empty()) {
        reglog(files::BaseName(c.path) + " ya se empaquetó, pero " + c.changed +
               ": se empaqueta de nuevo");
      }
      taken.push_back(c.path);
    }
    // A file still being written is neither packed nor named in the ledger:
    // it stays a candidate for the next run.
    FileList settled = WaitUntilSettled(taken);
    std::erase_if(found, [&](const std::string& path) {
      return std::find(taken.begin(), taken.end(), path) != taken.end() &&
             std::find(settled.begin(), settled.end(), path) == settled.end();
    });
    taken = std::move(settled);
    if (!taken.empty()) {
      // Stage 8's pieces are made here too; the set is complete, with its
      // record (and in it the ledger block below) on stable storage, before
      // the ledger names any of its files.
      staging = Staging::Create(BackupFolder);
      // How the files look, against the last set that looked right: the
      // set goes all the same (the data may be genuine), flagged.
      std::vector<FileFigures> figures;
      for (const std::string& path : taken) figures.push_back(MeasureFile(path));
      set = PackInto(*staging, taken);
      // An archive of a file that changed meanwhile may hold any mix of it.
      CheckUnchangedByPacking(taken);
      set.figures = figures;
      set.flag = LooksEncrypted(BaselineFigures(), figures);
      set.ledger_block = LedgerBlock(env_.Now(), found);
      // What the archive holds, so that a restore knows it before it fetches anything.
      set.files = PackedFiles(taken);
      staging->MarkComplete(set);
    }
  } catch (const std::exception&) {
    // Stage 7 still writes its block, but names no file: they stay
    // candidates. The failure that ended packing is the one to tell.
    staging.reset();
    try {
      AppendLedgerBlock(env_.ExecutableFolder(), LedgerBlock(env_.Now(), {}));
    } catch (const std::exception& e) {
      reglog(std::string("No se pudo escribir en ") + kLedgerName + ": " + e.what());
    }
    throw;
  }
  // From here the set is complete, and nothing of this run removes it: a
  // ledger or a publish that fails ends the run, and the next run's
  // recovery finishes both from the record.
  std::string failure;
  try {
    // Stage 7: every backup file found goes into the ledger.
    AppendLedgerBlock(env_.ExecutableFolder(),
                      staging ? set.ledger_block : LedgerBlock(env_.Now(), found));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (staging) {
    try {
      staging->Publish();
      new_set_ = set;
    } catch (const std::exception& e) {
      if (failure.empty()) failure = e.what();
    }
  }
  if (!failure.empty()) throw Error(failure);
  return static_cast<int>(taken.size());
}

void TfrmBackup::PruneOldCopies(int listing_count) {
  strip_.SetCaption("Custovel - Eliminando copias antiguas");
  // Old copies go only when everything of this run arrived and was seen:
  // after a failure the newest listed backup may itself be incomplete.
  if (listing_count <= 2 || !outcome_.AllDelivered()) return;
  if (!settings_.prune) {
    reglog("Prune=N: las copias antiguas las elimina la oficina");
    return;
  }
  reglog("Eliminando copias antiguas...");
  Pump();
  for (const std::string& key :
       KeysToPrune(lstItems, previous_number_, after_upload_, FolderCode + "/",
                   static_cast<uint64_t>(ZipPartSize()))) {
    // A key the listing could not name exactly is some other object's.
    bool exact = std::any_of(listed_.begin(), listed_.end(),
                             [&](const ListedObject& o) { return o.key == key && o.exact; });
    if (exact) DeleteBucketItem(key);
  }
}

}  // namespace kestrune
