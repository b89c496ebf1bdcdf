// The backup run: one unattended pass, stage by stage.
#include <chrono>

#include "app/frm_backup.h"
#include "catalogue/remote_folder.h"
#include "localfiles/packers.h"
#include "localfiles/runlog.h"
#include "localfiles/search.h"
#include "localfiles/settings.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "s3/s3storage.h"

namespace kestrune {

namespace {

constexpr char kBackupToolWindow[] = "Varomel - Salvatrix";
constexpr int kPauseMs = 2000;

// The volumes 7-Zip leaves, in both namings, and the archives' stubs.
FileList FindVolumes(const std::string& folder, bool with_stubs, const std::string& prefix) {
  FileList all, found;
  std::vector<std::string> masks = kVolumeMasks;
  if (with_stubs) masks.push_back(prefix + "BACKUP-*.exe");
  for (const std::string& mask : masks) {
    Buscar(folder, mask, false, found);
    all.insert(all.end(), found.begin(), found.end());
  }
  return all;
}

}  // namespace

std::string TfrmBackup::Path(const std::string& name) const {
  return files::JoinPath(BackupFolder, name);
}

std::string TfrmBackup::SevenZipProgram() const {
  return ProgramFile(files::JoinPath(env_.WorkingFolder(), "7-Zip/7z"));
}

void TfrmBackup::UploadAndWait(const std::string& path) {
  try {
    SaveFile(path);
  } catch (const std::exception&) {
    // The file stays for a later run; nothing of it may be cleaned up now.
    TransferFailed = true;
    any_transfer_failed_ = true;
    return;
  }
  WaitForTransfer();
}

void TfrmBackup::CreateCarpetaVirtual() {
  strip_.SetStatus("");
  auto thread = std::make_unique<TS3Thread>("PUTFILE", BucketName, FolderCode + "/",
                                            std::make_unique<MemoryStream>("A"), *s3_, true,
                                            *this);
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
  FolderListing listing = ListFolder(*s3_, BucketName, FolderCode + "/");
  TreeView1 = std::move(listing.tree);
  for (size_t i = 0; i < listing.keys.size(); ++i) {
    if (!text::Contains(listing.keys[i], FolderCode)) continue;
    lstItems.push_back(listing.keys[i]);
    if (i < listing.last_modified.size()) LastCopyDate = LastCopyDateText(listing.last_modified[i]);
  }
  if (!LastCopyDate.empty()) {
    strip_.SetCaption(strip_.Caption() + LastCopyCaptionSuffix(LastCopyDate));
  }
}

void TfrmBackup::DeleteBucketItem(const std::string& key) {
  s3_->SetUseSSL(chkUseSSL);
  if (!s3_->DeleteObject(BucketName, key)) strip_.SetStatus("Error eliminando backup");
}

void TfrmBackup::backup() {
  // Stage 0.
  ArchivePrefix = "QX7";
  LastCopyDate.clear();
  OpenRunLog();

  UploadPendingParts();  // stage 1

  // Stage 2: the folder marker.
  reglog("Accediendo a la nube...");
  Pump();
  CreateCarpetaVirtual();
  WaitForTransfer();

  // Stage 3: the listing.
  reglog("Asignando espacio...");
  run_log_->WriteLine(env_.Now(), "Folder: " + FolderCode);
  Pump();
  ListBuckets();
  reglog("Verificando copias...");
  Pump();

  // Stage 4: numbering and decision.
  int listing_count = static_cast<int>(lstItems.size());
  DecideNumbering(listing_count);
  if (!UploadNeeded && !AutoMode) {
    CloseRunLog();
    Close();
    return;
  }

  // Stage 5: the local backup tool must have finished.
  while (env_.WindowWithTitleExists(kBackupToolWindow)) {
    reglog("Esperando finalización de backup local...");
    Pump();
    env_.SleepMs(kPauseMs);
  }

  int selected = PackNewestBackups();  // stages 6 to 8
  if (selected == 0 || PartCount == 0) {
    reglog("No hay archivos a subir...");
    Pump();
  } else {
    UploadParts();  // stage 9

    // Stage 10: the upload date goes back to the host configuration.
    edita_linea(files::JoinPath(env_.ExecutableFolder(), kHostConfigName), "ultimo_lzx",
                FormatShortDate(env_.Now()));
    Pump();

    PruneOldCopies(listing_count);  // stage 11

    // Stage 12: local clean-up, only when everything of this run arrived.
    if (!TransferFailed && !any_transfer_failed_) DeleteFiles(BackupFolder + "/", "*.lzx");
    strip_.SetCaption("Custovel - Proceso finalizado");
  }

  // Stage 13.
  env_.SleepMs(kPauseMs);
  CloseRunLog();
  Close();
}

void TfrmBackup::UploadPendingParts() {
  FileList pending;
  if (SevenZipMode) {
    pending = FindVolumes(BackupFolder, true, ArchivePrefix);
  } else {
    Buscar(BackupFolder, "*_???.LZX", false, pending);
  }
  TransferFailed = false;
  if (pending.empty()) return;
  int n = static_cast<int>(pending.size());
  for (int k = 1; k <= n; ++k) {
    const std::string& entry = pending[static_cast<size_t>(n - k)];
    reglog("Subiendo archivos pendientes...");
    strip_.SetCaption("Custovel - Subiendo archivos pendientes (" + std::to_string(k) + "/" +
                      std::to_string(n) + ")");
    UploadAndWait(entry);
    if (!TransferFailed) files::DeleteFileIgnoringErrors(entry);
  }
  if (!TransferFailed) {
    if (SevenZipMode) {
      DeleteFiles(BackupFolder + "/", "*.7z*");
      for (const std::string& left : FindVolumes(BackupFolder, true, ArchivePrefix)) {
        files::DeleteFileIgnoringErrors(left);
      }
    } else {
      DeleteFiles(BackupFolder + "/", "*.lzx");
    }
  }
  reglog("Subida de pendientes finalizada...");
}

void TfrmBackup::DecideNumbering(int listing_count) {
  previous_number_ = 0;
  UploadNeeded = true;
  if (listing_count > 0 && HasBackupKey(lstItems)) {
    previous_number_ = PreviousBackupNumber(lstItems);
    UploadNeeded = !(LastUploadDate == LastLocalBackup && !LastLocalBackup.empty());
  }
  int64_t next = previous_number_ + 1;
  base_name_ = ArchivePrefix + "BACKUP-" + text::ZeroPad(next, 5);
  ArchiveName = base_name_ + (SevenZipMode ? ".exe" : ".LZX");
}

int TfrmBackup::PackNewestBackups() {
  // Stage 6: selecting and packing.
  reglog("Comprimiendo archivos...");
  Pump();
  FileList found;
  FileList taken;
  try {
    Buscar(BackupFolder, "*.bak", true, found);
    size_t m = found.size();
    for (size_t i = m; i-- > 0;) {
      if (i + 3 >= m && !encuentra_archivo_subido(env_.ExecutableFolder(), found[i])) {
        taken.push_back(found[i]);
      }
    }
    if (SevenZipMode) {
      PackWithSevenZip(SevenZipProgram(), PartSizeMB, Path(ArchiveName), taken, queue_, strip_);
    } else {
      PackWithZip(Path(ArchiveName), taken);
    }
    if (taken.empty()) files::DeleteFileIgnoringErrors(Path(ArchiveName));

    // Stage 8: the pieces to upload. The ledger entry waits for them: a file
    // whose pieces could not be made must stay a candidate for the next run.
    if (SevenZipMode) {
      volumes_ = FindVolumes(BackupFolder, false, ArchivePrefix);
      PartCount = static_cast<uint16_t>(volumes_.size());
    } else if (!taken.empty()) {
      SplitFile(Path(base_name_), kZipPartSize, PartCount);
    }
  } catch (const std::exception&) {
    // Stage 7 still writes its block, but names no file.
    AppendLedgerBlock(env_.ExecutableFolder(), env_.Now(), {});
    throw;
  }
  // Stage 7: every backup file found goes into the ledger.
  AppendLedgerBlock(env_.ExecutableFolder(), env_.Now(), found);
  return static_cast<int>(taken.size());
}

void TfrmBackup::UploadParts() {
  TransferFailed = false;
  reglog("Subiendo archivos...");
  if (SevenZipMode) {
    std::string stub = Path(base_name_ + ".exe");
    for (int k = 1; k <= PartCount; ++k) {
      strip_.SetCaption("Custovel - Subiendo parte " + std::to_string(k) + "/" +
                        std::to_string(PartCount) + " (Tamaño máximo parte: " +
                        std::to_string(PartSizeMB) + "MB)");
      if (k == 1) UploadAndWait(stub);
      UploadAndWait(volumes_[static_cast<size_t>(k - 1)]);
      if (!TransferFailed) {
        files::DeleteFileIgnoringErrors(stub);
        files::DeleteFileIgnoringErrors(volumes_[static_cast<size_t>(k - 1)]);
      }
    }
  } else {
    for (int k = 1; k < PartCount; ++k) {
      strip_.SetCaption("Custovel - Subiendo parte " + std::to_string(k) + "/" +
                        std::to_string(PartCount - 1) + "  (Tamaño máximo parte: 50MB)");
      std::string part = PartName(Path(base_name_), static_cast<uint32_t>(k));
      UploadAndWait(part);
      if (!TransferFailed) files::DeleteFileIgnoringErrors(part);
    }
  }
  reglog("Subida finalizada...");
}

void TfrmBackup::PruneOldCopies(int listing_count) {
  strip_.SetCaption("Custovel - Eliminando copias antiguas");
  // Old copies go only when everything of this run arrived: after a failed
  // transfer the newest listed backup may itself be incomplete.
  if (listing_count <= 2 || any_transfer_failed_) return;
  reglog("Eliminando copias antiguas...");
  Pump();
  for (const std::string& key : KeysToPrune(lstItems, previous_number_)) DeleteBucketItem(key);
}

}  // namespace kestrune
