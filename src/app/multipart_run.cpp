// The run's side of uploads in chunks: starting one on the transfer
// thread, and clearing the bucket of uploads that no record names.
#include <set>

#include "app/chunked_upload.h"
#include "app/frm_backup.h"
#include "localfiles/multipart_record.h"
#include "platform/files.h"
#include "s3/multipart.h"
#include "s3/s3storage.h"

namespace kestrune {

// Clears the strip's status and the failure flag, then builds the upload under the key
// FolderCode/name and hands it to a transfer thread. The upload is held by a shared_ptr that the
// thread's Job captures, so it lives as long as that job does. Its stop test reads the atomic
// stop_requested_, and its log lines are posted to the event queue instead of being written from
// the transfer thread.
void TfrmBackup::StartChunkedUpload(const Piece& piece) {
  strip_.SetStatus("");
  TransferFailed = false;
  ebObjectName = piece.name;
  std::string key = FolderCode + "/" + piece.name;
  auto upload = std::make_shared<ChunkedUpload>(
      BackupFolder, piece, chunk_bytes_, ChunkedUpload::Target{BucketName, key, WriteHeaders()},
      [this] { return stop_requested_.load(); },
      [this](const std::string& line) {
        queue_.Post([this, line] {
          reglog(line);
          strip_.ShowNote(line);
        });
      });
  strip_.SetTransferSize(piece.size);
  auto thread = std::make_unique<TS3Thread>("JOB", BucketName, key, nullptr, *s3_, true, *this);
  thread->Job = [upload](TS3Storage& s3) { return upload->Run(s3); };
  thread->OnTerminate = [this](TS3Thread& t) { ThreadDone(t); };
  // The raw pointer is taken before Start takes ownership of the thread, since the moved-from
  // unique_ptr is empty afterwards.
  TransferThread = thread.get();
  TS3Thread::Start(std::move(thread));
}

// With chunk_bytes_ at 0 no chunked uploads are made, so nothing is cleared. Upload ids named by a
// record whose piece still exists are protected, UploadsToAbort picks from the rest under the
// prefix, and a failed listing or abort is only logged.
void TfrmBackup::AbortForgottenUploads() {
  if (chunk_bytes_ == 0) return;
  CheckStop();
  s3_->SetUseSSL(chkUseSSL);
  std::string prefix = FolderCode + "/";
  activity_ = "la lista de subidas en trozos abiertas de " + prefix;
  std::set<std::string> recorded;
  for (const files::FolderEntry& e : files::ListFolder(BackupFolder, "*.upload")) {
    std::optional<std::string> piece = ParseMultipartRecordName(e.name);
    if (e.is_folder || !piece) continue;
    if (!files::FileExists(Path(*piece))) {
      // Its piece was delivered (or set aside): the record is spent, and an
      // upload it named is debris below.
      files::DeleteFileIgnoringErrors(Path(e.name));
      continue;
    }
    std::optional<MultipartRecord> record;
    // A record that cannot be read or parsed protects nothing, so its upload may be among those
    // aborted.
    try {
      record = ParseMultipartRecord(files::ReadWholeFile(Path(e.name)));
    } catch (const std::exception&) {
    }
    if (record) recorded.insert(record->upload_id);
  }
  std::vector<s3::OpenUpload> open;
  s3::Answer answer = s3::ListOpenUploads(*s3_, BucketName, prefix, open);
  LogServiceNotes();
  if (answer == s3::Answer::kUnsupported) {
    reglog("El servicio no lista las subidas en trozos abiertas (" + s3_->FailureText() +
           "): no se limpian");
    return;
  }
  if (answer != s3::Answer::kDone) {
    reglog("No se pudieron listar las subidas en trozos abiertas: " + s3_->FailureText());
    return;
  }
  for (const s3::OpenUpload& u : UploadsToAbort(open, recorded, prefix, s3_->ServiceUnixTime())) {
    CheckStop();
    activity_ = "el fin de la subida en trozos abierta de " + u.key;
    if (s3::AbortUpload(*s3_, BucketName, u.key, u.upload_id) == s3::Answer::kDone) {
      reglog("Cancelada una subida en trozos que ningún registro nombra: " + u.key);
    } else {
      reglog("No se pudo cancelar la subida en trozos abierta de " + u.key + ": " +
             s3_->FailureText());
    }
  }
}

}  // namespace kestrune
