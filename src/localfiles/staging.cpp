/*
 * Builds and publishes backup sets through a per-run staging folder inside the backup folder, and
 * recovers what earlier runs left there. A set's record, written only after its pieces are
 * flushed, marks it complete. MoveSet then moves the pieces and the record out, and recovery
 * republishes any staged set that still has a record. LedgerCatchUp makes sure each complete set's
 * ledger block is written before its record can be retired. The remaining functions read the
 * records that wait in the backup folder.
 */
#include "localfiles/staging.h"

#include <algorithm>
#include <memory>
#include <random>

#include "localfiles/record_keep.h"
#include "localfiles/runlog.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/text.h"

namespace kestrune {

namespace {

constexpr char kStagingPrefix[] = ".kestrune-staging-";
constexpr char kRecordSuffix[] = ".set";

std::string RandomHex() {
  std::random_device device;
  std::string bytes;
  // Eight random bytes give sixteen hex digits, so each run's staging folder gets a name of its
  // own.
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>(device() & 0xFF);
  return crypto::HexLower(bytes);
}

int64_t BaseNumber(const std::string& base) {
  // The base is given to ParsePieceName as if it had an ".exe" extension. A base that does not
  // parse gets 0.
  std::optional<PieceName> name = ParsePieceName(base + ".exe");
  return name ? name->number : 0;
}

std::optional<PieceSet> ReadRecord(const std::string& path) {
  // A record that cannot be read or parsed counts as absent, and every caller skips it.
  try {
    return ParseSetRecord(files::ReadWholeFile(path));
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The record files of a folder ("*.set", regular files only).
std::vector<std::string> RecordFiles(const std::string& folder) {
  std::vector<std::string> out;
  for (const files::FolderEntry& e : files::ListFolder(folder, std::string("*") + kRecordSuffix)) {
    if (!e.is_folder) out.push_back(files::JoinPath(folder, e.name));
  }
  return out;
}

// A leftover of the program's own naming: an unsplit archive, the zip
// engine's temporary archive ("X.LZX.abc123") or 7-Zip's temporary files.
bool IsLeftover(const std::string& name, const std::string& own_prefix) {
  // The prefix test ignores case. The digits after the prefix are then counted in `name` itself,
  // which works because ASCII case changes keep the length. With prefix "XBACKUP-":
  // "XBACKUP-12.LZX" and "XBACKUP-12.LZX.ab12" match, "xbackup-3.tmp" matches on its suffix alone,
  // and "XBACKUP-.LZX" does not match because it has no digits.
  if (!text::StartsWith(text::ToUpperAscii(name), text::ToUpperAscii(own_prefix))) return false;
  if (text::EndsWith(text::ToLowerAscii(name), ".tmp")) return true;
  size_t digits = own_prefix.size();
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  if (digits == own_prefix.size()) return false;
  std::string rest = text::ToUpperAscii(name.substr(digits));
  return rest == ".LZX" || text::StartsWith(rest, ".LZX.");
}

// Moves the pieces of a complete staged set, then its record, to the
// backup folder. False, moving nothing more, when a piece is in neither place.
bool MoveSet(const std::string& staging, const std::string& backup_folder, const PieceSet& set,
             const std::string& record_path) {
  for (const Piece& p : set.pieces) {
    std::string staged = files::JoinPath(staging, p.name);
    // A piece that is already in the backup folder counts as moved. This lets an interrupted
    // MoveSet run again over the same set.
    if (files::FileExists(staged)) {
      files::RenameFile(staged, files::JoinPath(backup_folder, p.name));
    } else if (!files::FileExists(files::JoinPath(backup_folder, p.name))) {
      return false;
    }
  }
  // The folder is synced before the record moves, so the record shows up beside its pieces only
  // after their renames are durable. The second sync makes the record's own rename durable.
  files::SyncFolder(backup_folder);
  files::RenameFile(record_path, files::JoinPath(backup_folder, SetRecordName(set.base)));
  files::SyncFolder(backup_folder);
  return true;
}

}  // namespace

std::unique_ptr<Staging> Staging::Create(const std::string& backup_folder) {
  std::string folder = files::JoinPath(backup_folder, kStagingPrefix + RandomHex());
  files::CreateFolder(folder);
  return std::unique_ptr<Staging>(new Staging(backup_folder, folder));
}

Staging::~Staging() {
  // A complete set keeps the folder even when Publish never ran or failed, because recovery
  // publishes it from its record.
  if (!published_ && !complete_) files::RemoveFolderAndFiles(folder_);
}

std::string Staging::Path(const std::string& name) const {
  return files::JoinPath(folder_, name);
}

void Staging::MarkComplete(const PieceSet& set) {
  // The pieces are flushed before the record exists, and complete_ is set only after
  // WriteSetRecord returns. If anything throws, the set stays incomplete and the destructor
  // removes the folder.
  for (const Piece& p : set.pieces) files::SyncFile(Path(p.name));
  WriteSetRecord(folder_, set);
  complete_ = std::make_unique<PieceSet>(set);
}

void WriteSetRecord(const std::string& folder, const PieceSet& set) {
  std::string record = files::JoinPath(folder, SetRecordName(set.base));
  // The ".tmp" name sits beside the record, so a crash before the rename leaves no partial record
  // under the real name.
  std::string temp = record + ".tmp";
  {
    files::OutputFile out(temp);
    std::string text = SetRecordText(set);
    out.Write(text.data(), text.size());
    out.Sync();
    out.Close();
  }
  files::RenameFile(temp, record);
  files::SyncFolder(folder);
}

void Staging::Publish() {
  if (!complete_) throw Error("The set in '" + folder_ + "' is not complete");
  // The record is still in the staging folder, under its final name, until MoveSet moves it last.
  if (!MoveSet(folder_, backup_folder_, *complete_, Path(SetRecordName(complete_->base)))) {
    throw Error("A piece of '" + complete_->base + "' is missing from '" + folder_ + "'");
  }
  published_ = true;
  // After the move, the folder holds only what packing used on the way.
  files::RemoveFolderAndFiles(folder_);
  files::SyncFolder(backup_folder_);
}

Piece DescribeFile(const std::string& path) {
  crypto::FileDigests d = crypto::DigestFile(path, true);
  return Piece{files::BaseName(path), d.size, crypto::HexLower(d.md5), crypto::HexLower(d.sha256)};
}

namespace {

// The ledger as recovery sees it: read once, kept up to date as blocks are
// added, and its first write failure remembered instead of thrown.
class LedgerCatchUp {
 public:
  LedgerCatchUp(std::string folder, Recovery& done) : folder_(std::move(folder)), done_(done) {}

  // Writes the set's block unless the ledger holds it. True when the ledger
  // holds it afterwards (or the set carries none).
  bool Ensure(const PieceSet& set) {
    // A set without a ledger block has nothing to wait for.
    if (set.ledger_block.empty()) return true;
    try {
      // The ledger is read at most once before the first append. It is read again after each
      // append, so later sets in the same recovery see the new block.
      if (!read_) {
        text_ = ReadLedger(folder_);
        read_ = true;
      }
      if (LedgerHoldsBlock(text_, set.ledger_block)) return true;
      AppendLedgerBlock(folder_, set.ledger_block);
      text_ = ReadLedger(folder_);
      done_.ledgered.push_back(set.base);
      return true;
    } catch (const std::exception& e) {
      // Only the first failure's message is kept. Later failures just return false, which keeps
      // those records from being retired.
      if (done_.ledger_failure.empty()) done_.ledger_failure = e.what();
      return false;
    }
  }

 private:
  std::string folder_;
  Recovery& done_;
  bool read_ = false;
  std::string text_;
};

}  // namespace

Recovery RecoverBackupFolder(const std::string& backup_folder, const std::string& archive_prefix,
                             const std::string& ledger_folder) {
  Recovery done;
  LedgerCatchUp ledger(ledger_folder, done);
  for (const files::FolderEntry& e :
       files::ListFolder(backup_folder, std::string(kStagingPrefix) + "*")) {
    // Entries with the staging prefix that are not folders are skipped.
    if (!e.is_folder) continue;
    std::string staging = files::JoinPath(backup_folder, e.name);
    bool published = false;
    for (const std::string& record : RecordFiles(staging)) {
      std::optional<PieceSet> set = ReadRecord(record);
      if (!set) continue;
      // The set is complete: its files are the ledger's from now on, even
      // when publishing it fails below and it waits here for the next run.
      ledger.Ensure(*set);
      if (MoveSet(staging, backup_folder, *set, record)) {
        done.published.push_back(set->base);
        published = true;
      }
    }
    // What is left is an incomplete set, or what packing used on the way.
    if (!published) done.discarded.push_back(e.name);
    // The staging folder is removed once all its records are handled, whatever they held.
    files::RemoveFolderAndFiles(staging);
  }
  std::string own = archive_prefix + "BACKUP-";
  for (const files::FolderEntry& e : files::ListFolder(backup_folder, "*")) {
    if (e.is_folder || !IsLeftover(e.name, own)) continue;
    // A deletion that fails is ignored; only the names actually deleted are reported.
    if (files::DeleteFileIgnoringErrors(files::JoinPath(backup_folder, e.name))) {
      done.leftovers.push_back(e.name);
    }
  }
  for (const std::string& record : RecordFiles(backup_folder)) {
    std::optional<PieceSet> set = ReadRecord(record);
    if (!set) continue;
    bool ledgered = ledger.Ensure(*set);
    // The record is retired only when none of its pieces remain in the backup folder and Ensure
    // succeeded. A set with some pieces still waiting keeps its record.
    bool any = std::any_of(set->pieces.begin(), set->pieces.end(), [&](const Piece& p) {
      return files::FileExists(files::JoinPath(backup_folder, p.name));
    });
    // A delivered set's record goes, but only once the ledger names its
    // files; a copy stays beside the ledger.
    if (!any && ledgered) RetireRecord(ledger_folder, record);
  }
  files::SyncFolder(backup_folder);
  return done;
}

std::vector<std::string> PathsOfPendingSets(const std::string& backup_folder) {
  std::vector<std::string> paths;
  for (const std::string& record : RecordFiles(backup_folder)) {
    std::optional<PieceSet> set = ReadRecord(record);
    if (!set || set->ledger_block.empty()) continue;
    // Every line of the block after its first is taken.
    paths.insert(paths.end(), set->ledger_block.begin() + 1, set->ledger_block.end());
  }
  return paths;
}

std::vector<PieceSet> PendingSets(const std::string& backup_folder) {
  std::vector<PieceSet> sets;
  for (const std::string& record : RecordFiles(backup_folder)) {
    std::optional<PieceSet> set = ReadRecord(record);
    if (!set) continue;
    // Pieces that are no longer in the backup folder are dropped. A set whose pieces are all gone
    // is still returned, with an empty list.
    std::erase_if(set->pieces, [&](const Piece& p) {
      return !files::FileExists(files::JoinPath(backup_folder, p.name));
    });
    sets.push_back(std::move(*set));
  }
  // Sets are ordered by base number. stable_sort keeps the listing order among equal numbers, such
  // as several bases that parse to 0.
  std::stable_sort(sets.begin(), sets.end(), [](const PieceSet& a, const PieceSet& b) {
    return BaseNumber(a.base) < BaseNumber(b.base);
  });
  return sets;
}

uint64_t PendingSetBytes(const std::string& backup_folder) {
  uint64_t bytes = 0;
  for (const PieceSet& set : PendingSets(backup_folder)) {
    for (const Piece& p : set.pieces) bytes += p.size;
  }
  return bytes;
}

int64_t HighestPendingNumber(const std::string& backup_folder) {
  int64_t highest = 0;
  // Every readable record counts here, including one whose pieces have all been delivered.
  for (const std::string& record : RecordFiles(backup_folder)) {
    if (std::optional<PieceSet> set = ReadRecord(record))
      highest = std::max(highest, BaseNumber(set->base));
  }
  return highest;
}

std::vector<std::string> StrayPieces(const std::string& backup_folder,
                                     const std::string& archive_prefix,
                                     const std::vector<PieceSet>& sets) {
  std::vector<std::string> strays;
  std::string own = text::ToUpperAscii(archive_prefix + "BACKUP-");
  for (const files::FolderEntry& e : files::ListFolder(backup_folder, "*")) {
    // Only files that match the prefix (ignoring case) and that ParsePieceName accepts are
    // considered.
    if (e.is_folder || !text::StartsWith(text::ToUpperAscii(e.name), own) ||
        !ParsePieceName(e.name))
      continue;
    bool listed = std::any_of(sets.begin(), sets.end(), [&](const PieceSet& s) {
      // Names must match exactly, case included, a piece of one of the given sets.
      return std::any_of(s.pieces.begin(), s.pieces.end(),
                         [&](const Piece& p) { return p.name == e.name; });
    });
    if (!listed) strays.push_back(e.name);
  }
  return strays;
}

std::string PieceProblem(const Piece& found, const Piece& recorded) {
  // Size is compared first, then MD5. The SHA-256 is not compared here.
  if (found.size != recorded.size) {
    return "mide " + std::to_string(found.size) + " bytes y su registro dice " +
           std::to_string(recorded.size);
  }
  if (found.md5 != recorded.md5) return "su MD5 no es el de su registro";
  return "";
}

}  // namespace kestrune
