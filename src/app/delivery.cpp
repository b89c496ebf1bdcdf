// Delivering what the run packed or found waiting: each piece uploaded with
// its record's digests, a set's record after its pieces, what a listing
// then shows confirmed, and only then anything removed from the backup
// folder (the invariants at the top of backup_run.cpp).
#include <algorithm>
#include <set>

#include "app/frm_backup.h"
#include "catalogue/remote_folder.h"
#include "localfiles/multipart_record.h"
#include "localfiles/record_keep.h"
#include "localfiles/runlog.h"
#include "localfiles/staging.h"
#include "platform/error.h"
#include "platform/files.h"
#include "s3/s3storage.h"

namespace kestrune {

crypto::FileDigests TfrmBackup::DigestsFor(const Piece& piece, const std::string& path) {
  crypto::FileDigests d;
  d.size = piece.size;
  std::optional<std::string> md5 = crypto::HexDecode(piece.md5);
  std::optional<std::string> sha256 = crypto::HexDecode(piece.sha256);
  bool need_sha = s3_->SignsPayloadHash();
  if (md5 && (sha256 || !need_sha)) {
    d.md5 = *md5;
    if (sha256) d.sha256 = *sha256;
    return d;
  }
  // A record of the first form lacks the SHA-256 that version 4 signs: one
  // pass over the piece makes it, and the MD5 must then be the record's.
  d = crypto::DigestFile(path, need_sha);
  if (md5 && d.md5 != *md5) throw Error("su MD5 no es el de su registro");
  return d;
}

bool TfrmBackup::UploadPiece(const Piece& piece) {
  CheckStop();
  std::string path = Path(piece.name);
  activity_ = piece.name;
  // The record's digests go with the upload, and the service checks them:
  // the piece is read once, while it is sent.
  // In chunks, each chunk's digests are made as it is read to be sent.
  bool chunked = chunk_bytes_ > 0 && piece.size > chunk_bytes_;
  std::string problem;
  crypto::FileDigests digests;
  try {
    uint64_t size = files::FileSize(path);
    if (size != piece.size) {
      problem = "mide " + std::to_string(size) + " bytes y su registro dice " +
                std::to_string(piece.size);
    } else if (!chunked) {
      digests = DigestsFor(piece, path);
    }
  } catch (const std::exception& e) {
    problem = e.what();
  }
  if (!problem.empty()) {
    reglog("No se sube " + piece.name + ": " + problem);
    strip_.ShowNote("No se sube " + piece.name + ": " + problem);
    outcome_.Add(RunOutcome::Kind::kTransfer, piece.name + ": " + problem);
    return false;
  }
  try {
    if (chunked) {
      StartChunkedUpload(piece);
    } else {
      SaveFile(path, &digests);
    }
  } catch (const std::exception& e) {
    // The file stays for a later run; nothing of it may be cleaned up now.
    reglog("No se pudo subir " + piece.name + ": " + e.what());
    strip_.ShowNote("No se pudo subir " + piece.name + ": " + e.what());
    outcome_.Add(RunOutcome::Kind::kTransfer, piece.name + ": " + e.what());
    return false;
  }
  WaitForTransfer();
  if (last_transfer_succeeded_) {
    delivered_.push_back({FolderCode + "/" + piece.name, "", piece.size, "", true, ""});
    return true;
  }
  if (s3_->LastBodyChanged()) {
    // Not damage on the way: the file on disk is no longer what its record
    // says. It stays as it is for a person to look at; it is not sent again.
    std::string why = "No se sube " + piece.name + ": cambió en el disco después de su registro";
    reglog(why);
    strip_.ShowNote(why);
  } else {
    // Which piece, and what the service or the connection said.
    std::string why = "No se pudo subir " + piece.name + ": " + s3_->FailureText();
    reglog(why);
    strip_.ShowNote(why);
  }
  return false;
}

void TfrmBackup::UploadPendingParts() {
  std::vector<PieceSet> sets = PendingSets(BackupFolder);
  if (sets.empty()) return;
  UploadSets(sets);
}

void TfrmBackup::UploadSets(const std::vector<PieceSet>& sets) {
  std::vector<std::pair<std::string, Piece>> pending;  // base, piece
  for (const PieceSet& set : sets) {
    for (const Piece& p : set.pieces) pending.push_back({set.base, p});
  }
  std::set<std::string> failed;  // bases with a piece that did not go
  int n = static_cast<int>(pending.size());
  for (int k = 1; k <= n; ++k) {
    reglog("Subiendo archivos pendientes...");
    strip_.SetCaption("Custovel - Subiendo archivos pendientes (" + std::to_string(k) + "/" +
                      std::to_string(n) + ")");
    const auto& [base, piece] = pending[static_cast<size_t>(n - k)];
    if (!UploadPiece(piece)) failed.insert(base);
  }
  // A set's record follows its last piece (or goes alone, when its pieces
  // arrived in an earlier run and it did not).
  bool delivered = false;
  for (const PieceSet& set : sets) {
    if (!failed.count(set.base) && UploadRecord(set.base)) delivered = true;
  }
  if (n > 0) reglog("Subida de pendientes finalizada...");
  // A set left waiting by an earlier run is delivered now: the host learns
  // it as it learns of a new one.
  if (delivered) WriteUploadDate();
}

bool TfrmBackup::UploadRecord(const std::string& base) {
  CheckStop();
  std::string path = Path(SetRecordName(base));
  activity_ = SetRecordName(base);
  try {
    crypto::FileDigests digests = crypto::DigestFile(path, s3_->SignsPayloadHash());
    SaveFile(path, &digests);
  } catch (const std::exception& e) {
    std::string why = "No se pudo subir " + SetRecordName(base) + ": " + e.what();
    reglog(why);
    strip_.ShowNote(why);
    outcome_.Add(RunOutcome::Kind::kTransfer, why);
    return false;
  }
  WaitForTransfer();
  if (!last_transfer_succeeded_) {
    std::string why = "No se pudo subir " + SetRecordName(base) + ": " + s3_->FailureText();
    reglog(why);
    strip_.ShowNote(why);
    return false;
  }
  delivered_.push_back(
      {FolderCode + "/" + SetRecordName(base), "", files::FileSize(path), "", true, ""});
  return true;
}

void TfrmBackup::UploadParts() {
  reglog("Subiendo archivos...");
  const std::vector<Piece>& pieces = new_set_.pieces;
  bool all = true;
  if (SevenZipMode) {
    // The stub, then one volume a step.
    for (int k = 1; k <= PartCount; ++k) {
      strip_.SetCaption("Custovel - Subiendo parte " + std::to_string(k) + "/" +
                        std::to_string(PartCount) +
                        " (Tamaño máximo parte: " + std::to_string(PartSizeMB) + "MB)");
      if (k == 1) all = UploadPiece(pieces[0]) && all;
      all = UploadPiece(pieces[static_cast<size_t>(k)]) && all;
    }
  } else {
    for (int k = 1; k < PartCount; ++k) {
      strip_.SetCaption("Custovel - Subiendo parte " + std::to_string(k) + "/" +
                        std::to_string(PartCount - 1) + "  (Tamaño máximo parte: 50MB)");
      all = UploadPiece(pieces[static_cast<size_t>(k - 1)]) && all;
    }
  }
  // An encrypted set's key file follows its archive; without it the set
  // cannot be opened, so it counts as a piece.
  if (const Piece* key = KeyFileOf(new_set_)) all = UploadPiece(*key) && all;
  // The set is delivered once its record has followed its pieces.
  if (all) UploadRecord(new_set_.base);
  reglog("Subida finalizada...");
}

void TfrmBackup::ConfirmDeliveries() {
  if (delivered_.empty()) return;
  // The service said yes to each piece; a listing must show them too, with
  // their sizes, before any local piece or old copy goes.
  std::vector<std::string> missing;
  try {
    s3_->SetUseSSL(chkUseSSL);
    activity_ = "el listado de " + FolderCode + "/";
    FolderListing after = ListFolder(*s3_, BucketName, FolderCode + "/");
    missing = MissingObjects(after.objects, delivered_);
    for (const ListedObject& d : delivered_) {
      if (std::find(missing.begin(), missing.end(), d.key) == missing.end())
        confirmed_.push_back(d.key);
    }
    after_upload_ = std::move(after.objects);
  } catch (const std::exception& e) {
    std::string why = "No se pudo comprobar lo subido: " + std::string(e.what());
    reglog(why);
    strip_.ShowNote(why);
    outcome_.Add(RunOutcome::Kind::kUndelivered, why);
    return;
  }
  for (const std::string& key : missing) {
    // A piece completed in chunks by an earlier run is sent whole next time.
    files::DeleteFileIgnoringErrors(Path(MultipartRecordName(KeyName(key))));
    std::string why = "La nube no muestra " + key + " completo tras subirlo";
    reglog(why);
    strip_.ShowNote(why);
    outcome_.Add(RunOutcome::Kind::kUndelivered, why);
  }
}

void TfrmBackup::RemoveDeliveredPieces() {
  // Exactly what the listing showed arrived; the rest waits for a later run.
  std::set<std::string> records;
  for (const std::string& key : confirmed_) {
    std::string name = key.substr(FolderCode.size() + 1);
    if (ParseRecordName(name)) {
      records.insert(name);
    } else {
      files::DeleteFileIgnoringErrors(Path(name));
      files::DeleteFileIgnoringErrors(Path(MultipartRecordName(name)));
    }
  }
  // A record goes once it arrived after its last piece, and once the ledger
  // names its files.
  std::string ledger;
  try {
    ledger = ReadLedger(env_.ExecutableFolder());
  } catch (const std::exception&) {
    return;  // the records wait for a run that can read the ledger
  }
  for (const PieceSet& set : PendingSets(BackupFolder)) {
    if (set.pieces.empty() && records.count(SetRecordName(set.base)) &&
        (set.ledger_block.empty() || LedgerHoldsBlock(ledger, set.ledger_block))) {
      // A copy stays beside the ledger: what the set packed.
      std::string kept = RetireRecord(env_.ExecutableFolder(), Path(SetRecordName(set.base)));
      if (!kept.empty())
        reglog("No se guardó una copia de " + SetRecordName(set.base) + ": " + kept);
    }
  }
  files::SyncFolder(BackupFolder);
}

}  // namespace kestrune
