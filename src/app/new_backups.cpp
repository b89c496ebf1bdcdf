// Which local backup files the run takes, and when: a file is packed once
// nothing writes it any more (localfiles/settle.h), packed again when it is
// no longer what an earlier run packed (localfiles/selection.h), and no day
// is skipped while such a file waits.
#include <algorithm>
#include <chrono>

#include "app/frm_backup.h"
#include "localfiles/record_keep.h"
#include "localfiles/runlog.h"
#include "localfiles/search.h"
#include "localfiles/settings.h"
#include "localfiles/staging.h"
#include "platform/codepage.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "s3/s3storage.h"

namespace kestrune {

namespace {

// Records of the bucket fetched to learn what earlier runs packed: the
// newest few, each small.
constexpr size_t kSeededRecords = 3;
constexpr uint64_t kLargestRecord = 1 << 20;
// How often a wait for a file still being written says so in the run log.
constexpr int64_t kTellEveryMs = 10000;
constexpr int64_t kLookEveryMs = 500;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void TfrmBackup::LookAtBackups() {
  // The first look of the re-check: the run's own work until packing then
  // usually spans it, so a file that nothing writes costs no wait.
  FileList found;
  Buscar(BackupFolder, "*.bak", false, found);
  int64_t now = SteadyMs();
  for (const std::string& path : found) {
    try {
      settle_.Look(path, now);
    } catch (const std::exception&) {
      // Gone meanwhile, or unreadable: judged again when it is selected.
    }
  }
}

std::vector<Candidate> TfrmBackup::Candidates(const FileList& found) {
  std::string ledger = ReadLedger(env_.ExecutableFolder());
  std::vector<std::string> waiting = PathsOfPendingSets(BackupFolder);
  std::vector<PieceSet> records = PendingSets(BackupFolder);
  for (PieceSet& kept : KeptRecords(env_.ExecutableFolder())) records.push_back(std::move(kept));
  auto packed = [&](const std::string& path) {
    return std::find(waiting.begin(), waiting.end(), path) != waiting.end() ||
           LedgerListsPath(ledger, ToSystemCodePage(path));
  };
  auto describe = [](const std::string& path) -> std::optional<ArchivedFile> {
    try {
      return ArchivedFile{files::BaseName(path), files::FileSize(path), files::ModifiedTime(path)};
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  return SelectCandidates(found, packed, records, describe);
}

std::string TfrmBackup::NewBackupWaiting() {
  try {
    FileList found;
    Buscar(BackupFolder, "*.bak", true, found);
    std::vector<Candidate> candidates = Candidates(found);
    if (candidates.empty()) return "";
    return files::BaseName(candidates.front().path) + (candidates.front().changed.empty()
                                                           ? " no se ha empaquetado todavía"
                                                           : " cambió después de empaquetarse");
  } catch (const std::exception& e) {
    // Whether a file waits cannot be told: packing will say why.
    return std::string("no se pudo comprobar si hay copias nuevas (") + e.what() + ")";
  }
}

std::vector<std::string> TfrmBackup::WaitUntilSettled(const std::vector<std::string>& taken) {
  const int64_t start = SteadyMs();
  // The re-check's own span is part of every judgment, not of the wait.
  const int64_t deadline =
      start + settle_rule_.recheck_ms + int64_t{settle_rule_.wait_minutes} * 60000;
  int64_t told = 0;
  std::vector<std::string> settled;
  std::vector<std::pair<std::string, std::string>> waiting;  // path, why
  std::vector<std::pair<std::string, std::string>> left;     // not to be waited for
  for (const std::string& path : taken) waiting.push_back({path, ""});
  for (;;) {
    int64_t now = SteadyMs();
    int64_t wall_ns = UnixSeconds(env_.Now()) * 1000000000LL;
    int64_t next_look = kLookEveryMs;
    std::vector<std::pair<std::string, std::string>> still;
    for (auto& [path, why] : waiting) {
      try {
        const files::FileLook& look = settle_.Look(path, now);
        int64_t unchanged = settle_.UnchangedMs(path, now);
        why = UnsettledReason(look, unchanged, wall_ns, settle_rule_);
        if (unchanged < settle_rule_.recheck_ms)
          next_look = std::min(next_look, settle_rule_.recheck_ms - unchanged);
      } catch (const std::exception& e) {
        // Gone or unreadable: no wait makes it packable.
        left.push_back({path, e.what()});
        continue;
      }
      if (why.empty()) {
        settled.push_back(path);
      } else {
        still.push_back({path, why});
      }
    }
    waiting = std::move(still);
    if (waiting.empty() || now >= deadline) break;
    // Within the re-check's span nothing is said: a file nothing writes
    // passes it unseen.
    if (now - start >= settle_rule_.recheck_ms && (told == 0 || now - told >= kTellEveryMs)) {
      told = now;
      reglog("Esperando a que termine de escribirse " + files::BaseName(waiting.front().first) +
             " (" + waiting.front().second + ")...");
    }
    CheckStop();
    queue_.WaitAndProcess(std::chrono::milliseconds(std::min(next_look, deadline - now)));
    CheckStop();
  }
  waiting.insert(waiting.end(), left.begin(), left.end());
  for (const auto& [path, why] : waiting) {
    std::string what = files::BaseName(path) +
                       " todavía se está escribiendo: queda para la próxima ejecución (" + why +
                       ")";
    reglog(what);
    strip_.ShowNote(what);
    outcome_.Add(RunOutcome::Kind::kAttention, what);
  }
  // In the order taken, which is the packing order.
  std::vector<std::string> out;
  for (const std::string& path : taken) {
    if (std::find(settled.begin(), settled.end(), path) != settled.end()) out.push_back(path);
  }
  return out;
}

void TfrmBackup::CheckUnchangedByPacking(const std::vector<std::string>& packed) {
  for (const std::string& path : packed) {
    std::string why;
    try {
      why = ChangedWhilePacked(settle_.Latest(path), files::LookAtFile(path));
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (!why.empty()) {
      throw Error(files::BaseName(path) + " cambió mientras se empaquetaba (" + why +
                  "): el juego se descarta y queda para la próxima ejecución");
    }
  }
}

std::vector<ArchivedFile> TfrmBackup::PackedFiles(const std::vector<std::string>& packed) const {
  std::vector<ArchivedFile> out;
  for (const std::string& path : packed) {
    const files::FileLook& look = settle_.Latest(path);
    out.push_back({files::BaseName(path), look.size, look.modified_ns / 1000000000LL});
  }
  return out;
}

void TfrmBackup::SeedRecordKeep() {
  // Once this version has delivered a set, the keep knows what it packed;
  // before that, only the bucket does (an upgrade).
  if (!KeptRecords(env_.ExecutableFolder()).empty()) return;
  std::vector<std::pair<int64_t, ListedObject>> records;
  for (const ListedObject& o : listed_) {
    std::optional<std::string> base = ParseRecordName(KeyName(o.key));
    std::optional<PieceName> name = base ? ParsePieceName(*base + ".exe") : std::nullopt;
    if (name && o.exact && o.size <= kLargestRecord) records.push_back({name->number, o});
  }
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  if (records.size() > kSeededRecords) records.resize(kSeededRecords);
  for (const auto& [number, o] : records) {
    activity_ = "la lectura de " + o.key;
    MemoryStream text;
    s3_->SetUseSSL(chkUseSSL);
    if (!s3_->GetObject(BucketName, o.key, text)) {
      reglog("No se pudo leer " + o.key + " para saber qué se empaquetó: " + s3_->FailureText());
      return;
    }
    try {
      KeepRecord(env_.ExecutableFolder(), text.data());
    } catch (const std::exception&) {
      // Not a record this version reads: nothing to learn from it.
    }
  }
}

namespace {

// The sets this PC knows: waiting ones and those kept beside the ledger,
// newest first.
std::vector<PieceSet> KnownSets(const std::string& backup_folder,
                                const std::string& ledger_folder) {
  std::vector<PieceSet> sets = PendingSets(backup_folder);
  for (PieceSet& s : KeptRecords(ledger_folder)) sets.push_back(std::move(s));
  auto number = [](const PieceSet& s) {
    std::optional<PieceName> n = ParsePieceName(s.base + ".exe");
    return n ? n->number : 0;
  };
  std::stable_sort(sets.begin(), sets.end(),
                   [&](const PieceSet& a, const PieceSet& b) { return number(a) > number(b); });
  return sets;
}

}  // namespace

bool TfrmBackup::Accepted(const std::string& base) const {
  return std::any_of(listed_.begin(), listed_.end(), [&](const ListedObject& o) {
    return ParseAcceptanceName(KeyName(o.key)) == base;
  });
}

std::vector<FileFigures> TfrmBackup::BaselineFigures() const {
  for (const PieceSet& s : KnownSets(BackupFolder, env_.ExecutableFolder())) {
    if (!s.figures.empty() && (s.flag.empty() || Accepted(s.base))) return s.figures;
  }
  return {};
}

void TfrmBackup::CheckOwnFlag() {
  for (const PieceSet& s : KnownSets(BackupFolder, env_.ExecutableFolder())) {
    if (s.figures.empty()) continue;
    if (s.flag.empty() || Accepted(s.base)) return;
    // The data may be genuine: the set went; a person must look.
    std::string why = "los ficheros .bak nuevos parecen cifrados: " + s.flag + " (" + s.base +
                      "; si son buenos, la oficina lo acepta con kestrune-admin accept)";
    reglog(why);
    strip_.ShowNote(why);
    outcome_.Add(RunOutcome::Kind::kAttention, why);
    return;
  }
}

namespace {

constexpr char kVersionedNote[] = "kestrune-versionado";

}  // namespace

bool TfrmBackup::MarkerAfterListing() const {
  return lock_mode_ != s3::LockMode::kOff ||
         files::FileExists(files::JoinPath(env_.ExecutableFolder(), kVersionedNote));
}

void TfrmBackup::NoteVersioning() {
  for (size_t i = 1; i < s3_->LastHeaders().size(); ++i) {
    std::string line = text::ToLowerAscii(s3_->LastHeaders()[i]);
    if (!text::StartsWith(line, "x-amz-version-id:")) continue;
    std::string id = text::Trim(line.substr(17));
    if (id.empty() || id == "null") return;
    try {
      files::WriteFileWhole(files::JoinPath(env_.ExecutableFolder(), kVersionedNote),
                            "el bucket guarda versiones: la marca de carpeta se escribe solo si "
                            "falta\r\n");
    } catch (const std::exception&) {
      // The next run notes it again.
    }
    return;
  }
}

void TfrmBackup::WriteUploadDate() {
  std::string untouched = edita_linea(files::JoinPath(env_.ExecutableFolder(), kHostConfigName),
                                      "ultimo_lzx", FormatShortDate(env_.Now()));
  if (!untouched.empty()) {
    reglog(std::string("No se escribió ultimo_lzx en ") + kHostConfigName +
           ", que queda como estaba: " + untouched);
  }
  Pump();
}

}  // namespace kestrune
