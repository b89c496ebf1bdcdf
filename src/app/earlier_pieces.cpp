// Upgrades lose nothing: pieces that an earlier version left in the backup
// folder without a record are judged with the listing (catalogue/
// earlier_pieces.h). A set they complete is tested where it can be, given a
// record and uploaded; pieces the bucket holds already go; anything else is
// moved into a folder for a person, and every run says so until it is empty.
#include "catalogue/earlier_pieces.h"

#include <algorithm>

#include "app/frm_backup.h"
#include "localfiles/packers.h"
#include "localfiles/staging.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/zip_archive.h"
#include "s3/s3storage.h"

namespace kestrune {

std::string TfrmBackup::TestEarlierSet(const EarlierSet& set) {
  std::vector<std::string> paths;
  for (const ListedObject& o : set.pieces)
    paths.push_back(Path(o.key.substr(FolderCode.size() + 1)));
  std::optional<PieceName> first = ParsePieceName(files::BaseName(paths.front()));
  try {
    if (first && first->kind == PieceName::kPart) {
      ZipReader zip(paths);
      std::vector<std::string> names = zip.EntryNames();
      for (size_t i = 0; i < names.size(); ++i) zip.Check(i);
      return "";
    }
    // 7-Zip tests the volumes from the first one on.
    auto volume = std::find_if(paths.begin(), paths.end(), [](const std::string& p) {
      std::optional<PieceName> n = ParsePieceName(files::BaseName(p));
      return n && n->kind == PieceName::kVolume && n->index == 1;
    });
    if (volume == paths.end()) return "no tiene primer volumen";
    std::string launch_error;
    int status = ShellExecute_AndWait(SevenZipProgram(), {"t", "-y", "--", *volume}, queue_, strip_,
                                      &launch_error, [this] { return stop_requested_.load(); });
    if (!launch_error.empty()) return "7-Zip no pudo probarlo: " + launch_error;
    if (status != 0) return "7-Zip lo encuentra dañado (código " + std::to_string(status) + ")";
    return "";
  } catch (const std::exception& e) {
    return std::string("el motor zip lo encuentra dañado: ") + e.what();
  }
}

void TfrmBackup::AdoptEarlierPieces() {
  std::vector<LocalPiece> local;
  for (const std::string& name :
       StrayPieces(BackupFolder, ArchivePrefix, PendingSets(BackupFolder))) {
    try {
      local.push_back({name, files::FileSize(Path(name))});
    } catch (const std::exception&) {
      // Gone meanwhile: nothing to judge.
    }
  }
  std::string aside = Path(kAsideFolderName);
  std::vector<PieceSet> adopted;  // each with the pieces it still has to send
  for (const EarlierSet& set :
       JudgeEarlierPieces(local, listed_, FolderCode + "/", ZipPartSize())) {
    std::string problem = !set.complete       ? "no completan un juego con lo que muestra la nube"
                          : set.whole_on_disk ? TestEarlierSet(set)
                                              : "";
    std::vector<std::string> to_move;
    if (problem.empty() && !set.undelivered.empty()) {
      // A record for the whole set: the pieces the bucket holds as it lists
      // them, the ones to send with what they are on disk.
      PieceSet record{set.base, {}, {}, {}, {}};
      PieceSet to_send{set.base, {}, {}, {}, {}};
      for (const ListedObject& o : set.pieces) {
        std::string name = o.key.substr(FolderCode.size() + 1);
        bool here = std::any_of(set.undelivered.begin(), set.undelivered.end(),
                                [&](const LocalPiece& p) { return p.name == name; });
        record.pieces.push_back(here ? DescribeFile(Path(name))
                                     : Piece{name, o.size, LooksLikeMd5(o.etag) ? o.etag : "", ""});
        if (here) to_send.pieces.push_back(record.pieces.back());
      }
      WriteSetRecord(BackupFolder, record);
      adopted.push_back(std::move(to_send));
      reglog("Adoptado " + set.base + " de una versión anterior: se suben " +
             std::to_string(set.undelivered.size()) + " piezas que la nube no tiene");
    } else if (!problem.empty()) {
      for (const LocalPiece& p : set.undelivered) to_move.push_back(p.name);
      // A damaged set is kept whole for the person who looks at it.
      if (set.complete) to_move.insert(to_move.end(), set.leftovers.begin(), set.leftovers.end());
      reglog("Se apartan las piezas de " + set.base + " en " + aside + ": " + problem);
    }
    for (const std::string& name : set.leftovers) {
      if (std::find(to_move.begin(), to_move.end(), name) != to_move.end()) continue;
      if (files::DeleteFileIgnoringErrors(Path(name)))
        reglog("Eliminado archivo sobrante ya subido: " + name);
    }
    if (!to_move.empty() && !files::FolderExists(aside)) files::CreateFolder(aside);
    for (const std::string& name : to_move)
      files::RenameFile(Path(name), files::JoinPath(aside, name));
  }
  files::SyncFolder(BackupFolder);

  if (!adopted.empty()) UploadSets(adopted);

  // Whatever waits there waits for a person: every run says so.
  if (!files::ListFolder(aside, "*").empty()) {
    std::string why = "Hay piezas apartadas para revisar en " + aside;
    reglog(why);
    strip_.ShowNote(why);
    outcome_.Add(RunOutcome::Kind::kAttention, why);
  }
}

}  // namespace kestrune
