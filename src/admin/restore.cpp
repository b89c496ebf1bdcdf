// restore: one backup's files back from the bucket, each piece and file checked.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "admin/admin.h"
#include "app/command_line.h"
#include "catalogue/remote_folder.h"
#include "localfiles/pieces.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/strip.h"
#include "platform/text.h"
#include "platform/zip_archive.h"
#include "s3/streams.h"

namespace kestrune::admin {

namespace {

constexpr char kWorkFolder[] = ".kestrune-restore";

std::string KeyName(const std::string& key) {
  return key.substr(key.rfind('/') + 1);
}

bool LooksLikeMd5(const std::string& etag) {
  return etag.size() == 32 && etag.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A name that may become a file of the target folder: no folder of its own,
// nothing that steps out of it.
bool PlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char ch) {
    return ch == '/' || ch == '\\' || ch == ':' || static_cast<unsigned char>(ch) < 0x20;
  });
}

// A path inside the target folder: plain names joined by "/", none of them
// stepping out.
bool PathInsideTarget(const std::string& path) {
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    if (!PlainFileName(
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start))) {
      return false;
    }
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// The first piece that a set lacks, from what its pieces' names say.
std::string MissingPiece(const BackupSummary& b) {
  std::vector<PieceName> names;
  for (const ListedObject& o : b.pieces) {
    if (std::optional<PieceName> n = ParsePieceName(KeyName(o.key))) names.push_back(*n);
  }
  bool stub = std::any_of(names.begin(), names.end(),
                          [](const PieceName& n) { return n.kind == PieceName::kStub; });
  if (b.seven_zip && !stub) return b.base + ".exe";
  // 7-Zip for Windows names volumes "X.7z.001", 7-Zip on Linux "X.exe.001".
  bool windows_volumes = std::any_of(b.pieces.begin(), b.pieces.end(), [](const ListedObject& o) {
    return text::Contains(KeyName(o.key), ".7z.");
  });
  std::string volume_form = b.base + (windows_volumes ? ".7z." : ".exe.");
  for (uint32_t want = 1;; ++want) {
    bool present = std::any_of(names.begin(), names.end(), [&](const PieceName& n) {
      return n.kind != PieceName::kStub && n.index == want;
    });
    if (present) continue;
    uint32_t highest = 0;
    for (const PieceName& n : names) highest = std::max(highest, n.index);
    // No gap, yet not whole: the zip parts after the last full one are gone.
    if (want > highest && b.seven_zip) return "";
    return b.seven_zip ? volume_form + text::ZeroPad(want, 3)
                       : b.base + "_" + text::ZeroPad(want, 3) + ".LZX";
  }
}

class Restorer {
 public:
  Restorer(const Context& c, const RestoreRequest& r, std::ostream& out, std::ostream& err)
      : c_(c), r_(r), out_(out), err_(err) {}

  int Run() {
    std::string folder = text::Utf8Prefix(r_.folder_code, 5);
    if (std::string problem = FolderCodeProblem(folder); !problem.empty()) {
      return Refuse("the folder code '" + ShowableText(folder) + "' " + problem);
    }
    std::string prefix = folder + "/";
    std::vector<BackupSummary> backups;
    try {
      backups = SummarizeBackups(ListFolder(*c_.s3, c_.bucket, prefix, {"", true}).objects, prefix,
                                 c_.zip_part_size);
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
    if (backups.empty()) return Refuse("no backups in " + prefix + " of bucket " + c_.bucket);
    const BackupSummary* chosen = &backups.back();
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
        return Refuse("no backup '" + r_.which + "' in " + prefix + " (there are: " + there + ")");
      }
      chosen = &*found;
    }
    const BackupSummary& b = *chosen;
    if (!b.complete) {
      std::string missing = MissingPiece(b);
      return Fail(missing.empty()
                      ? "the pieces of " + b.base + " in " + prefix + " do not make a whole set"
                      : missing + " is missing from " + prefix + ": " + b.base +
                            " cannot be restored");
    }
    target_ = r_.to.empty() ? b.base : r_.to;
    work_ = files::JoinPath(target_, kWorkFolder);
    try {
      if (!files::FolderExists(target_)) files::CreateFolder(target_);
      if (!files::FolderExists(work_)) files::CreateFolder(work_);
      for (size_t i = 0; i < b.pieces.size(); ++i) {
        if (!Fetch(b.pieces[i], i + 1, b.pieces.size())) return kFailed;
      }
      std::string out = files::JoinPath(work_, "out");
      files::RemoveTree(out);
      files::CreateFolder(out);
      if (!(b.seven_zip ? UnpackSevenZip(b, out) : UnpackZip(b, out))) return kFailed;
      // What was extracted keeps its subfolders, never outside the target
      // (7-Zip's own checks, and these).
      std::vector<std::string> names = files::ListTree(out);
      for (const std::string& n : names) {
        if (!PathInsideTarget(n))
          return Fail(b.base + " holds a path that leads out of " + target_ + ": '" +
                      ShowableText(n) + "'");
      }
      if (!r_.overwrite) {
        for (const std::string& n : names) {
          if (files::FileExists(files::JoinPath(target_, n))) {
            return Refuse(target_ + " already holds " + n + " (--overwrite replaces it)");
          }
        }
      }
      for (const std::string& n : names) {
        std::string to = files::JoinPath(target_, n);
        files::CreateFolders(to.substr(0, to.size() - files::BaseName(to).size()));
        files::RenameFile(files::JoinPath(out, n), to);
      }
      files::RemoveTree(out);
      for (const ListedObject& o : b.pieces)
        files::DeleteFileIgnoringErrors(files::JoinPath(work_, KeyName(o.key)));
      files::DeleteFileIgnoringErrors(files::JoinPath(work_, b.base + ".zip"));
      files::RemoveFolderAndFiles(work_);
      out_ << "Restored " << names.size() << " file" << (names.size() == 1 ? "" : "s") << " of "
           << b.base << " into " << target_ << "\n";
      return kOk;
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  }

 private:
  int Refuse(const std::string& why) {
    err_ << "kestrune-admin: " << why << "\n";
    return kBadRequest;
  }
  int Fail(const std::string& why) {
    err_ << "kestrune-admin: " << why << "\n";
    return kFailed;
  }

  // One piece into the work folder, unless it is there whole already.
  bool Fetch(const ListedObject& piece, size_t k, size_t n) {
    std::string name = KeyName(piece.key);
    std::string local = files::JoinPath(work_, name);
    bool md5 = LooksLikeMd5(piece.etag);
    std::string progress = "piece " + std::to_string(k) + "/" + std::to_string(n) + " " + name;
    if (files::FileExists(local) && files::FileSize(local) == piece.size &&
        (!md5 || crypto::HexLower(crypto::DigestFile(local, false).md5) == piece.etag)) {
      out_ << progress << ": on disk already\n";
      return true;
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
    bool ok = c_.s3->GetObject(c_.bucket, piece.key, target);
    c_.s3->ClearOnStatus(this);
    if (c_.terminal) out_ << "\r";
    if (!ok) {
      // A disk that cannot take the piece is named as the system names it.
      Fail(!target.WriteError().empty()
               ? name + " could not be written: " + target.WriteError()
               : name + " could not be downloaded: " + c_.s3->FailureText());
      return false;
    }
    std::string got = target.Finish();
    if (target.Size() != piece.size) {
      Fail(name + " arrived with " + std::to_string(target.Size()) + " bytes; the listing says " +
           std::to_string(piece.size));
      return false;
    }
    if (md5 && got != piece.etag) {
      files::DeleteFileIgnoringErrors(partial);
      Fail(name + " does not match its ETag: its MD5 is " + got + ", the bucket's " + piece.etag);
      return false;
    }
    files::RenameFile(partial, local);
    out_ << progress << ": " << piece.size << " bytes, checked" << (md5 ? " against its ETag" : "")
         << "\n";
    return true;
  }

  bool UnpackZip(const BackupSummary& b, const std::string& out) {
    std::string archive = files::JoinPath(work_, b.base + ".zip");
    {
      // The parts, in their order, make the archive.
      files::OutputFile joined(archive);
      std::string buffer(1 << 16, '\0');
      for (const ListedObject& o : b.pieces) {
        files::InputFile part(files::JoinPath(work_, KeyName(o.key)));
        for (size_t got; (got = part.Read(buffer.data(), buffer.size())) > 0;)
          joined.Write(buffer.data(), got);
      }
      joined.Close();
    }
    ZipReader zip(archive);
    std::vector<std::string> names = zip.EntryNames();
    for (size_t i = 0; i < names.size(); ++i) {
      if (!PlainFileName(names[i])) {
        Fail(b.base + " holds an entry whose name is no plain file name: '" +
             ShowableText(names[i]) + "'");
        return false;
      }
      try {
        zip.Extract(i, files::JoinPath(out, names[i]));
      } catch (const std::exception& e) {
        Fail(e.what());
        return false;
      }
      out_ << names[i] << ": extracted, CRC checked\n";
    }
    return true;
  }

  bool UnpackSevenZip(const BackupSummary& b, const std::string& out) {
    std::string first;
    for (const ListedObject& o : b.pieces) {
      std::optional<PieceName> n = ParsePieceName(KeyName(o.key));
      if (n && n->kind == PieceName::kVolume && n->index == 1)
        first = files::JoinPath(work_, KeyName(o.key));
    }
    std::string error;
    std::optional<ChildProcess> child =
        ChildProcess::Start(r_.seven_zip, {"x", "-y", "-o" + out, "--", first}, error);
    if (!child) {
      Fail("7-Zip could not be started ('" + r_.seven_zip + "'): " + error);
      return false;
    }
    std::optional<int> status;
    while (!(status = child->TryWait())) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (*status != 0) {
      Fail("7-Zip could not extract " + b.base + " (exit code " + std::to_string(*status) +
           "): a volume is damaged or an entry fails its CRC");
      return false;
    }
    for (const std::string& n : files::ListTree(out))
      out_ << ShowableText(n) << ": extracted, CRC checked\n";
    return true;
  }

  const Context& c_;
  const RestoreRequest& r_;
  std::ostream& out_;
  std::ostream& err_;
  std::string target_, work_;
};

}  // namespace

int Restore(const Context& c, const RestoreRequest& r, std::ostream& out, std::ostream& err) {
  return Restorer(c, r, out, err).Run();
}

}  // namespace kestrune::admin
