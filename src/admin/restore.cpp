// restore: one backup's files back from the bucket. What can be known
// beforehand is checked before anything is fetched (the files in the way,
// the room on the disk); each piece is checked whole against its record's
// MD5 (or an ETag that is one); a cut download goes on from where it
// stopped; the zip engine reads the parts where they lie (no joined copy);
// every intact file is delivered, a damaged one kept aside under a name that
// says so.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>

#include "admin/admin.h"
#include "admin/backups.h"
#include "admin/remote_archive.h"
#include "admin/zip_directory.h"
#include "app/command_line.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/strip.h"
#include "platform/text.h"
#include "platform/zip_archive.h"
#include "s3/streams.h"

namespace kestrune::admin {

namespace {

constexpr char kWorkFolder[] = ".kestrune-restore";
constexpr char kDamagedSuffix[] = ".damaged";

// A name that may become a file of the target folder: no folder of its own,
// nothing that steps out of it.
// A path inside the target folder: plain names joined by "/", none of them
// stepping out.
bool PathInsideTarget(const std::string& path) {
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    if (!files::IsPlainFileName(
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start))) {
      return false;
    }
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// The nearest folder that exists at or above `path`: where its free space is.
std::string ExistingFolder(std::string path) {
  while (!path.empty() && !files::FolderExists(path)) {
    size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    path = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
  }
  return path.empty() ? "." : path;
}

struct Damaged {
  std::string name;
  std::string why;
};

class Restorer {
 public:
  Restorer(const Context& c, const RestoreRequest& r, std::ostream& out, std::ostream& err)
      : c_(c), r_(r), out_(out), err_(err) {}

  int Run() {
    try {
      return Restore();
    } catch (const CommandError& e) {
      err_ << "kestrune-admin: " << e.message << "\n";
      return e.status;
    } catch (const std::exception& e) {
      err_ << "kestrune-admin: " << e.what() << "\n";
      return kFailed;
    }
  }

 private:
  int Restore() {
    prefix_ = FolderPrefix(r_.folder_code);
    BackupSummary b;
    if (!c_.at.empty() || r_.version == "latest") {
      // As the folder stood at a moment, or each key's newest version.
      std::vector<BackupSummary> backups = ListBackups(c_, prefix_, err_);
      if (backups.empty())
        throw CommandError{kBadRequest, "no backups in " + prefix_ + " of bucket " + c_.bucket};
      b = Choose(backups);
    } else {
      b = ChooseJudged(JudgeBackups(c_, prefix_, true, err_).backups);
    }
    target_ = r_.to.empty() ? b.base : r_.to;
    work_ = files::JoinPath(target_, kWorkFolder);
    std::optional<std::vector<ArchivedFile>> planned = PlannedFiles(b);
    CheckRoom(b, planned);
    // Before any download: an identity that does not open the set ends here.
    password_ = SetPasswordOf(c_, b, record_);

    files::CreateFolders(work_);
    std::vector<std::string> parts;
    std::vector<ListedObject> archive = ArchiveObjects(b);
    for (size_t i = 0; i < archive.size(); ++i) {
      parts.push_back(Fetch(archive[i], i + 1, archive.size()));
    }
    std::string unpacked = files::JoinPath(work_, "out");
    files::RemoveTree(unpacked);
    files::CreateFolder(unpacked);
    std::vector<Damaged> damaged =
        b.seven_zip ? UnpackSevenZip(parts, unpacked) : UnpackZip(parts, unpacked);
    size_t delivered = Deliver(unpacked, damaged);
    out_ << "Restored " << delivered << " file" << (delivered == 1 ? "" : "s") << " of " << b.base
         << " into " << target_ << "\n";
    if (!damaged.empty()) {
      for (const Damaged& d : damaged) {
        std::string kept = d.name + kDamagedSuffix;
        err_ << "kestrune-admin: " << ShowableText(d.name) << " is damaged (" << d.why << ")"
             << (files::FileExists(files::JoinPath(target_, kept))
                     ? ": kept aside as " + ShowableText(kept)
                     : "")
             << "\n";
      }
      // The pieces stay in the work folder for whoever looks at the damage.
      return kFailed;
    }
    files::RemoveTree(work_);
    return kOk;
  }

  // From the backups as the office judges them, each key's first version
  // (the one the uploader wrote): the backup asked for, or for "latest" the
  // newest healthy one, and why any newer was passed over. Tampering is
  // named; the first versions are restored all the same.
  BackupSummary ChooseJudged(const std::vector<JudgedBackup>& backups) {
    if (backups.empty())
      throw CommandError{kBadRequest, "no backups in " + prefix_ + " of bucket " + c_.bucket};
    const JudgedBackup* chosen = nullptr;
    if (r_.which != "latest") {
      bool number = !r_.which.empty() && r_.which.size() < 16 &&
                    r_.which.find_first_not_of("0123456789") == std::string::npos;
      for (const JudgedBackup& j : backups) {
        if (number && j.summary.number == std::stoll(r_.which)) chosen = &j;
      }
      if (chosen == nullptr) {
        std::string there;
        for (const JudgedBackup& j : backups)
          there += (there.empty() ? "" : ", ") + text::ZeroPad(j.summary.number, 5);
        throw CommandError{kBadRequest, "no backup '" + r_.which + "' in " + prefix_ +
                                            " (there are: " + there + ")"};
      }
      record_ = chosen->record;
      std::string shortfall = Shortfall(chosen->summary, record_, c_.zip_part_size);
      if (!shortfall.empty()) {
        throw CommandError{kFailed, shortfall + " in " + prefix_ + ": " + chosen->summary.base +
                                        " cannot be restored"};
      }
    } else {
      std::string skipped;
      for (auto j = backups.rbegin(); j != backups.rend() && chosen == nullptr; ++j) {
        if (j->healthy) {
          chosen = &*j;
          break;
        }
        std::string why;
        for (const std::string& p : j->problems) why += (why.empty() ? "" : "; ") + p;
        skipped += (skipped.empty() ? "" : "; ") + j->summary.base + " is not healthy (" + why + ")";
      }
      if (chosen == nullptr) {
        throw CommandError{kFailed, "no backup in " + prefix_ + " is healthy: " + skipped};
      }
      if (!skipped.empty()) {
        out_ << "Taking " << chosen->summary.base << ", the newest healthy backup: " << skipped
             << "\n";
      }
      record_ = chosen->record;
    }
    for (const Tampering& t : chosen->tampering) {
      err_ << "kestrune-admin: " << chosen->summary.base << ": "
           << (t.unproven ? "unproven: " : "tampering: ") << ShowableText(t.why)
           << " (restored from the first versions)\n";
    }
    return chosen->summary;
  }

  // The backup asked for, whole; for "latest" the newest complete one, and
  // why any newer was passed over.
  const BackupSummary& Choose(const std::vector<BackupSummary>& backups) {
    if (r_.which != "latest") {
      bool number = !r_.which.empty() && r_.which.size() < 16 &&
                    r_.which.find_first_not_of("0123456789") == std::string::npos;
      auto found = std::find_if(backups.begin(), backups.end(), [&](const BackupSummary& b) {
        return number && b.number == std::stoll(r_.which);
      });
      if (found == backups.end()) {
        std::string there;
        for (const BackupSummary& b : backups)
          there += (there.empty() ? "" : ", ") + text::ZeroPad(b.number, 5);
        throw CommandError{kBadRequest, "no backup '" + r_.which + "' in " + prefix_ +
                                            " (there are: " + there + ")"};
      }
      record_ = FetchRecord(c_, *found);
      std::string shortfall = Shortfall(*found, record_, c_.zip_part_size);
      if (!shortfall.empty()) {
        throw CommandError{
            kFailed, shortfall + " in " + prefix_ + ": " + found->base + " cannot be restored"};
      }
      return *found;
    }
    std::string skipped;
    for (auto b = backups.rbegin(); b != backups.rend(); ++b) {
      record_ = FetchRecord(c_, *b);
      std::string shortfall = Shortfall(*b, record_, c_.zip_part_size);
      if (shortfall.empty()) {
        if (!skipped.empty())
          out_ << "Taking " << b->base << ", the newest complete backup: " << skipped << "\n";
        return *b;
      }
      skipped += (skipped.empty() ? "" : "; ") + b->base + " is incomplete (" + shortfall + ")";
    }
    throw CommandError{kFailed, "no backup in " + prefix_ + " is complete: " + skipped};
  }

  // The files the backup holds, before anything is fetched: from its record,
  // or from a zip archive's directory at its end. A 7-Zip backup without a
  // record tells them only once it is downloaded.
  std::optional<std::vector<ArchivedFile>> PlannedFiles(const BackupSummary& b) {
    if (record_ && !record_->files.empty()) return record_->files;
    if (b.seven_zip) return std::nullopt;
    std::optional<std::vector<ZipDirectoryEntry>> entries = RemoteZipDirectory(c_, b);
    if (!entries) return std::nullopt;
    std::vector<ArchivedFile> files;
    for (const ZipDirectoryEntry& e : *entries) files.push_back({e.name, e.size, 0});
    return files;
  }

  // Files in the way and the room on the disk, before any download.
  void CheckRoom(const BackupSummary& b, const std::optional<std::vector<ArchivedFile>>& planned) {
    uint64_t files_bytes = 0;
    if (planned) {
      for (const ArchivedFile& f : *planned) {
        if (!PathInsideTarget(f.name)) {
          throw CommandError{kFailed, b.base + " holds a path that leads out of " + target_ +
                                          ": '" + ShowableText(f.name) + "'"};
        }
        if (!r_.overwrite && files::FileExists(files::JoinPath(target_, f.name))) {
          throw CommandError{kBadRequest, target_ + " already holds " + ShowableText(f.name) +
                                              " (--overwrite replaces it)"};
        }
        files_bytes += f.size;
      }
    }
    uint64_t pieces_bytes = 0;
    for (const ListedObject& p : b.pieces) {
      std::string local = files::JoinPath(work_, LocalName(p));
      if (!(files::FileExists(local) && files::FileSize(local) == p.size)) pieces_bytes += p.size;
    }
    std::string where = ExistingFolder(target_);
    uint64_t free_bytes = files::FreeSpace(where);
    if (pieces_bytes + files_bytes > free_bytes) {
      throw CommandError{kBadRequest,
                         "restoring " + b.base + " into " + target_ + " needs " +
                             Mib(pieces_bytes + files_bytes) + " (pieces " + Mib(pieces_bytes) +
                             (planned ? ", files " + Mib(files_bytes) : std::string()) + "); " +
                             where + " has " + Mib(free_bytes) + " free"};
    }
  }

  // One piece into the work folder, unless it is there whole already;
  // returns its path.
  std::string Fetch(const ListedObject& piece, size_t k, size_t n) {
    std::string name = LocalName(piece);
    std::string local = files::JoinPath(work_, name);
    std::string expected, against;
    if (record_) {
      for (const Piece& p : record_->pieces) {
        if (p.name == name) expected = p.md5;
      }
      against = "its record";
    } else if (LooksLikeMd5(piece.etag)) {
      expected = piece.etag;
      against = "its ETag";
    }
    std::string progress = "piece " + std::to_string(k) + "/" + std::to_string(n) + " " + name;
    if (files::FileExists(local) && files::FileSize(local) == piece.size &&
        (expected.empty() || crypto::HexLower(crypto::DigestFile(local, false).md5) == expected)) {
      out_ << progress << ": on disk already\n";
      return local;
    }
    std::string partial = local + ".partial";
    FileTargetStream target(partial);
    uint64_t received = 0;
    if (c_.terminal) {
      c_.s3->SetOnStatus(
          [&](TTCPBlockSocket&, THookSocketReason reason, const std::string& value) {
            if (reason != HR_ReadCount) return;
            received += std::stoull(value);
            out_ << "\r" << progress << "  "
                 << ProgressBar(std::min(received, piece.size), piece.size) << std::flush;
          },
          this);
    }
    bool ok = c_.s3->GetObject(c_.bucket, piece.key, target, piece.version_id);
    c_.s3->ClearOnStatus(this);
    if (c_.terminal) out_ << "\r";
    if (!ok) {
      // A disk that cannot take the piece is named as the system names it.
      throw CommandError{kFailed, !target.WriteError().empty()
                                      ? name + " could not be written: " + target.WriteError()
                                      : name + " could not be downloaded: " + c_.s3->FailureText()};
    }
    std::string got = target.Finish();
    if (target.Size() != piece.size) {
      throw CommandError{kFailed, name + " arrived with " + std::to_string(target.Size()) +
                                      " bytes; the listing says " + std::to_string(piece.size)};
    }
    if (!expected.empty() && got != expected) {
      files::DeleteFileIgnoringErrors(partial);
      throw CommandError{kFailed, name + " does not match " + against + ": its MD5 is " + got +
                                      ", " + against + " says " + expected};
    }
    files::RenameFile(partial, local);
    out_ << progress << ": " << piece.size << " bytes, checked"
         << (expected.empty() ? "" : " against " + against) << "\n";
    return local;
  }

  // Every entry that reads whole, into `out`, with the archive's time; the
  // others are named with why (their bytes, as far as they read, stay too).
  std::vector<Damaged> UnpackZip(const std::vector<std::string>& parts, const std::string& out) {
    std::vector<Damaged> damaged;
    ZipReader zip(parts);
    if (!password_.empty()) zip.SetPassword(password_);
    std::vector<std::string> names = zip.EntryNames();
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      if (!files::IsPlainFileName(name)) {
        damaged.push_back({name, "its name is no plain file name; not extracted"});
        continue;
      }
      std::string to = files::JoinPath(out, name);
      try {
        zip.Extract(i, to);
        files::SetModifiedTime(to, ModifiedOf(name, zip.EntryTime(i)));
        out_ << ShowableText(name) << ": extracted, CRC checked\n";
      } catch (const std::exception& e) {
        damaged.push_back({name, e.what()});
      }
    }
    return damaged;
  }

  // The time a file had when it was packed: the record's, exact, or the archive's.
  int64_t ModifiedOf(const std::string& name, int64_t archived) const {
    if (record_) {
      for (const ArchivedFile& f : record_->files) {
        if (f.name == name) return f.modified;
      }
    }
    return archived;
  }

  std::vector<Damaged> UnpackSevenZip(const std::vector<std::string>& parts,
                                      const std::string& out) {
    std::string first;
    for (const std::string& p : parts) {
      std::optional<PieceName> n = ParsePieceName(files::BaseName(p));
      if (n && n->kind == PieceName::kVolume && n->index == 1) first = p;
    }
    int status = SevenZip({"x", "-y", "-o" + out, "--", first});
    std::vector<Damaged> damaged;
    if (status == 0) {
      for (const std::string& n : files::ListTree(out))
        out_ << ShowableText(n) << ": extracted, CRC checked\n";
      return damaged;
    }
    // 7-Zip extracted what it could: each file is tested on its own, so
    // that the intact ones are delivered and the damaged ones named.
    for (const std::string& n : files::ListTree(out)) {
      if (SevenZip({"t", "-y", "--", first, n}) == 0) {
        out_ << ShowableText(n) << ": extracted, CRC checked\n";
      } else {
        damaged.push_back(
            {n, "7-Zip finds its data damaged (exit code " + std::to_string(status) + ")"});
      }
    }
    if (damaged.empty()) {
      throw CommandError{kFailed, "7-Zip could not extract " + files::BaseName(first) +
                                      " (exit code " + std::to_string(status) +
                                      "): a volume is damaged"};
    }
    return damaged;
  }

  int SevenZip(const std::vector<std::string>& args) {
    std::string error;
    // 7-Zip reads the password from its standard input, never its command line.
    std::string input = password_ + "\n";
    crypto::WipeOnExit wipe(input);
    std::optional<ChildProcess> child =
        ChildProcess::Start(r_.seven_zip, args, error, password_.empty() ? nullptr : &input);
    if (!child)
      throw CommandError{kFailed, "7-Zip could not be started ('" + r_.seven_zip + "'): " + error};
    return child->Wait();
  }

  // Moves what was extracted into the target, keeping folders; a damaged
  // file under a name that says so. Returns how many whole files arrived.
  size_t Deliver(const std::string& unpacked, const std::vector<Damaged>& damaged) {
    auto is_damaged = [&](const std::string& n) {
      return std::any_of(damaged.begin(), damaged.end(),
                         [&](const Damaged& d) { return d.name == n; });
    };
    std::vector<std::string> names = files::ListTree(unpacked);
    // A backup whose files could not be known beforehand is checked now,
    // before anything of it is moved.
    for (const std::string& n : names) {
      if (!PathInsideTarget(n)) {
        throw CommandError{kFailed, "the backup holds a path that leads out of " + target_ + ": '" +
                                        ShowableText(n) + "'"};
      }
      if (!r_.overwrite && !is_damaged(n) && files::FileExists(files::JoinPath(target_, n))) {
        throw CommandError{kBadRequest, target_ + " already holds " + ShowableText(n) +
                                            " (--overwrite replaces it)"};
      }
    }
    size_t delivered = 0;
    for (const std::string& n : names) {
      std::string to = files::JoinPath(target_, n + (is_damaged(n) ? kDamagedSuffix : ""));
      files::CreateFolders(to.substr(0, to.size() - files::BaseName(to).size()));
      files::RenameFile(files::JoinPath(unpacked, n), to);
      delivered += !is_damaged(n);
    }
    files::RemoveTree(unpacked);
    return delivered;
  }

  const Context& c_;
  const RestoreRequest& r_;
  std::ostream& out_;
  std::ostream& err_;
  std::string prefix_, target_, work_;
  std::optional<PieceSet> record_;  // the chosen backup's record, when it has one
  std::string password_;            // an encrypted backup's; never shown
  crypto::WipeOnExit wipe_password_{password_};
};

}  // namespace

int Restore(const Context& c, const RestoreRequest& r, std::ostream& out, std::ostream& err) {
  return Restorer(c, r, out, err).Run();
}

}  // namespace kestrune::admin
