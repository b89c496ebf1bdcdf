// verify: what the bucket holds, checked from the office against what each
// shop recorded when it packed. A piece overwritten with other bytes of the
// same size passes a listing (and its own ETag); it cannot pass its
// record's MD5, nor the archive's CRCs.
#include <algorithm>
#include <iostream>
#include <random>

#include "admin/admin.h"
#include "admin/backups.h"
#include "admin/remote_archive.h"
#include "admin/zip_check.h"
#include "app/command_line.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "s3/object_lock.h"
#include "s3/streams.h"

namespace kestrune::admin {

namespace {

// A download's bytes, digested and passed on as they arrive; never kept.
class CheckingTarget final : public TransferStream {
 public:
  // With a null zip, only the size and MD5 are taken; that is how later versions and the key file
  // are checked.
  explicit CheckingTarget(ZipStreamCheck* zip) : zip_(zip), md5_(crypto::Digest::Kind::kMd5) {}
  uint64_t Size() const override { return size_; }
  // The target is only written by a download, never read back, so rewinding and reading have
  // nothing to do.
  void Rewind() override {}
  size_t Read(char*, size_t) override { return 0; }
  // Each chunk reaches the digest, the byte count and the zip check in arrival order. A chunk that
  // is missing or out of order spoils both the MD5 and the CRCs.
  void Append(const std::string& bytes) override {
    md5_.Update(bytes);
    size_ += bytes.size();
    if (zip_ != nullptr) zip_->Feed(bytes);
  }
  // The digest is finalised here, so this is called once, after the download has finished.
  std::string Md5Hex() { return crypto::HexLower(md5_.Final()); }

 private:
  ZipStreamCheck* zip_;
  crypto::Digest md5_;
  uint64_t size_ = 0;
};

// Run picks the backups and calls VerifyBackup for each one. problems_ and password_ are
// per-backup state, reset at the start of each VerifyBackup; note_failed_ is not.
class Verifier {
 public:
  // What was written over the backup's first versions: tampering is a
  // problem; a version that could not be compared (a multipart ETag) is
  // fetched and compared with the record's MD5.
  void CheckLaterVersions(const JudgedBackup& j, const std::optional<PieceSet>& record) {
    for (const Tampering& t : j.tampering) {
      if (!t.unproven) {
        problems_.push_back("tampering: " + t.why);
        continue;
      }
      std::string expected;
      if (record) {
        for (const Piece& p : record->pieces)
          if (p.name == KeyName(t.key)) expected = p.md5;
      }
      CheckingTarget target(nullptr);
      // A version that cannot be fetched, or that has no recorded MD5, is reported as unproven
      // rather than passed.
      if (expected.empty() || !c_.s3->GetObject(c_.bucket, t.key, target, t.version_id)) {
        problems_.push_back("unproven: " + t.why + " (it cannot be compared: " +
                            (expected.empty() ? "its record names no MD5" : c_.s3->FailureText()) +
                            ")");
        continue;
      }
      std::string got = target.Md5Hex();
      // Equal MD5s mean the same bytes were uploaded again, which is only reported; a difference
      // is tampering.
      if (got == expected) {
        out_ << j.summary.base << ": " << ShowableText(KeyName(t.key)) << " version "
             << ShowableText(t.version_id)
             << " is the same bytes sent again (its MD5 is the record's)\n";
      } else {
        problems_.push_back("tampering: " + t.why + ": its MD5 is " + got + ", the record says " +
                            expected);
      }
    }
  }

  Verifier(const Context& c, const VerifyRequest& r, std::ostream& out, std::ostream& err)
      : c_(c), r_(r), out_(out), err_(err) {}

  int Run() {
    std::vector<BackupSummary> chosen;
    std::vector<JudgedBackup> judged;
    try {
      prefix_ = FolderPrefix(r_.folder_code);
      std::vector<BackupSummary> backups;
      // With c_.at set, backups come from a plain listing with no judgement. judged then stays
      // empty, and VerifyBackup receives nullptr, so later versions are not checked.
      if (c_.at.empty()) {
        // Each key's first version is the backup (catalogue/backup_health.h).
        judged = JudgeBackups(c_, prefix_, true, err_).backups;
        for (const JudgedBackup& j : judged) backups.push_back(j.summary);
      } else {
        backups = ListBackups(c_, prefix_, err_);
      }
      if (backups.empty())
        throw CommandError{kBadRequest, "no backups in " + prefix_ + " of bucket " + c_.bucket};
      chosen = Choose(backups);
    } catch (const CommandError& e) {
      err_ << "kestrune-admin: " << e.message << "\n";
      return e.status;
    }
    bool all_held = true;
    for (const BackupSummary& b : chosen) {
      auto j = std::find_if(judged.begin(), judged.end(),
                            [&](const JudgedBackup& x) { return x.summary.number == b.number; });
      // &= rather than && keeps every chosen backup verified after one has failed.
      all_held &= VerifyBackup(b, j == judged.end() ? nullptr : &*j);
    }
    return all_held ? kOk : kFailed;
  }

 private:
  std::vector<BackupSummary> Choose(const std::vector<BackupSummary>& backups) {
    if (r_.which == "all") return backups;
    // An empty choice takes the last backup in the list.
    if (r_.which.empty()) return {backups.back()};
    // The choice is read as a number only when it is digits alone and shorter than 16 characters,
    // so std::stoll cannot overflow or throw. "00012" matches backup 12; "12a" matches none.
    bool number =
        r_.which.size() < 16 && r_.which.find_first_not_of("0123456789") == std::string::npos;
    for (const BackupSummary& b : backups) {
      if (number && b.number == std::stoll(r_.which)) return {b};
    }
    std::string there;
    for (const BackupSummary& b : backups)
      there += (there.empty() ? "" : ", ") + text::ZeroPad(b.number, 5);
    throw CommandError{
        kBadRequest, "no backup '" + r_.which + "' in " + prefix_ + " (there are: " + there + ")"};
  }

  // Checks one backup, says what held and what did not, and leaves the
  // result beside it. True when everything held.
  bool VerifyBackup(const BackupSummary& b, const JudgedBackup* judged) {
    problems_.clear();
    // The judgement read the record already (its first version).
    std::optional<PieceSet> record =
        judged != nullptr && judged->record ? judged->record : FetchRecord(c_, b);
    if (judged != nullptr) CheckLaterVersions(*judged, record);
    std::string shortfall = Shortfall(b, record, c_.zip_part_size);
    if (!shortfall.empty()) problems_.push_back(shortfall);
    if (!record) {
      out_ << b.base << ": "
           << (b.has_record() ? "its set record cannot be read" : "it has no set record")
           << "; pieces are checked against ETags that are MD5s, and the archive is tested\n";
    }
    std::vector<const ListedObject*> pieces;
    for (const ListedObject& p : b.pieces) pieces.push_back(&p);
    // A sample percent of 0 means every piece; any other value samples the pieces and skips the
    // archive test.
    bool whole = r_.sample_percent == 0;
    if (!whole) pieces = Sample(pieces);

    // An encrypted archive is tested with its password, from the key file
    // opened with --identity; without one only its pieces are compared.
    crypto::SecureClear(password_);
    bool test_archive = whole;
    if (whole && b.encrypted && c_.identities.empty()) {
      out_ << b.base << ": encrypted; its pieces are compared, and the archive is tested with "
           << "--identity FILE\n";
      test_archive = false;
    } else if (whole && b.encrypted) {
      try {
        password_ = SetPasswordOf(c_, b, record);
      } catch (const CommandError& e) {
        problems_.push_back(e.message);
        test_archive = false;
      }
    }
    std::unique_ptr<ZipStreamCheck> zip;
    if (test_archive && !b.seven_zip) {
      std::optional<std::vector<ZipDirectoryEntry>> entries = RemoteZipDirectory(c_, b);
      if (entries) {
        zip = std::make_unique<ZipStreamCheck>(std::move(*entries), password_);
      } else {
        problems_.push_back("its zip directory cannot be read");
      }
    }
    bool volumes = test_archive && b.seven_zip;
    std::string work = r_.work + "-" + b.base;
    if (volumes) {
      // The whole set's size must fit in the current folder's free space, because the volumes are
      // downloaded in full before "7z t" runs.
      uint64_t free_bytes = files::FreeSpace(".");
      if (b.total_size > free_bytes) {
        problems_.push_back("its 7-Zip volumes need " + Mib(b.total_size) +
                            " here to be tested; there is " + Mib(free_bytes));
        volumes = false;
        // With no room, nothing is downloaded at all, not even for comparison.
        pieces.clear();
      } else {
        files::CreateFolders(work);
      }
    }
    const ListedObject* key_file = KeyFileObject(b);
    for (const ListedObject* p : pieces) {
      // expected is empty when there is no MD5 to compare with; only the size check then applies
      // to that piece.
      std::string expected = ExpectedMd5(*p, record);
      std::string name = LocalName(*p);
      std::string got;
      uint64_t size = 0;
      bool fetched;
      if (volumes) {
        FileTargetStream target(files::JoinPath(work, name));
        fetched = c_.s3->GetObject(c_.bucket, p->key, target, p->version_id);
        got = target.Finish();
        size = target.Size();
      } else {
        // The key file is no part of the archive's bytes.
        CheckingTarget target(p == key_file ? nullptr : zip.get());
        fetched = c_.s3->GetObject(c_.bucket, p->key, target, p->version_id);
        got = target.Md5Hex();
        size = target.Size();
      }
      if (!fetched) {
        problems_.push_back(name + " cannot be downloaded: " + c_.s3->FailureText());
        // Later pieces are still compared, but the zip check is dropped, so no CRC result is
        // reported for this backup.
        zip.reset();  // the stream has a hole: its CRCs say nothing
        continue;
      }
      uint64_t recorded = RecordedSize(*p, record);
      // A size mismatch is reported in place of an MD5 mismatch, since bytes of another size
      // cannot match anyway.
      if (size != recorded) {
        problems_.push_back(name + " holds " + std::to_string(size) + " bytes; " +
                            (record ? "its record says " : "the listing says ") +
                            std::to_string(recorded));
      } else if (!expected.empty() && got != expected) {
        problems_.push_back(name + ": its MD5 is " + got + ", " +
                            (record ? "its record" : "its ETag") + " says " + expected);
      } else {
        out_ << name << ": " << size << " bytes"
             << (expected.empty() ? ", no MD5 to compare with"
                                  : ", MD5 as " + std::string(record ? "recorded" : "its ETag"))
             << "\n";
      }
    }
    size_t files = 0;
    if (zip) {
      for (const ZipEntryCheck& e : zip->Finish()) {
        ++files;
        if (!e.problem.empty())
          problems_.push_back(ShowableText(e.name) + " in the archive: " + e.problem);
      }
    }
    if (volumes) {
      // TestVolumes returns 1 or 0, so for 7-Zip "files" is a pass count rather than an entry
      // count. The work folder is removed whatever the result.
      files = TestVolumes(work);
      files::RemoveTree(work);
    }
    bool held = problems_.empty();
    for (const std::string& p : problems_)
      err_ << "kestrune-admin: " << b.base << ": " << p << "\n";
    // For example, 4 pieces and 120 zip entries give "4 pieces, 120 files tested", and a 2-of-10
    // sample gives "2 of 10 pieces (a sample; the archive untested)".
    std::string what =
        whole ? std::to_string(b.pieces.size()) + " pieces" +
                    (files > 0 ? ", " + std::to_string(files) + " files tested" : "") +
                    (test_archive ? "" : " (encrypted; the archive untested)")
              : std::to_string(pieces.size()) + " of " + std::to_string(b.pieces.size()) +
                    " pieces (a sample; the archive untested)";
    out_ << b.base << ": " << (held ? "verified" : "NOT verified") << ", " << what;
    // Only a whole test leaves "verified" behind for the report to show.
    if (test_archive || !held) {
      std::string note = LeaveResult(b, held, what);
      out_ << (note.empty() ? "" : "; result left as " + note);
    }
    out_ << "\n";
    // A result that could not be written fails this backup and, because note_failed_ is never
    // reset, every backup verified after it.
    return held && !note_failed_;
  }

  std::vector<const ListedObject*> Sample(std::vector<const ListedObject*> pieces) {
    std::mt19937_64 random(std::random_device{}());
    std::shuffle(pieces.begin(), pieces.end(), random);
    // n is the share rounded up, and never below 1: 10 pieces at 15 % give (150 + 99) / 100 = 2.
    // min() caps percentages over 100 at the piece count.
    size_t n =
        std::max<size_t>(1, (pieces.size() * static_cast<size_t>(r_.sample_percent) + 99) / 100);
    pieces.resize(std::min(n, pieces.size()));
    // The sample is put back into piece order, so the output reads like a whole run.
    std::sort(pieces.begin(), pieces.end(), [](const ListedObject* a, const ListedObject* b) {
      return PieceOrderLess(KeyName(a->key), KeyName(b->key));
    });
    return pieces;
  }

  // With a record, a piece the record does not name has no expected MD5. Without a record, only an
  // ETag that looks like an MD5 counts, since other ETags are not digests of the bytes.
  static std::string ExpectedMd5(const ListedObject& p, const std::optional<PieceSet>& record) {
    if (record) {
      for (const Piece& r : record->pieces) {
        if (r.name == KeyName(p.key)) return r.md5;
      }
      return "";
    }
    return LooksLikeMd5(p.etag) ? p.etag : "";
  }

  // This falls back to the listed size when there is no record, or when the record does not name
  // the piece.
  static uint64_t RecordedSize(const ListedObject& p, const std::optional<PieceSet>& record) {
    if (record) {
      for (const Piece& r : record->pieces) {
        if (r.name == KeyName(p.key)) return r.size;
      }
    }
    return p.size;
  }

  // "7z t" of the volumes in `work`; how many files it tested.
  size_t TestVolumes(const std::string& work) {
    std::string first;
    for (const std::string& n : files::ListTree(work)) {
      std::optional<PieceName> p = ParsePieceName(n);
      // If several names parse as volume 1, the last one listed wins.
      if (p && p->kind == PieceName::kVolume && p->index == 1) first = files::JoinPath(work, n);
    }
    if (first.empty()) {
      problems_.push_back("its first 7-Zip volume is missing");
      return 0;
    }
    std::string error;
    // The password reaches 7-Zip on its standard input, never its command line.
    std::string input = password_ + "\n";
    crypto::WipeOnExit wipe(input);
    std::optional<ChildProcess> child = ChildProcess::Start(
        r_.seven_zip, {"t", "-y", "--", first}, error, password_.empty() ? nullptr : &input);
    if (!child) {
      problems_.push_back("7-Zip could not be started ('" + r_.seven_zip + "'): " + error);
      return 0;
    }
    int status = child->Wait();
    // Any nonzero exit counts as damage, whatever its cause.
    if (status != 0) {
      problems_.push_back("7-Zip finds the archive damaged (7z t exit code " +
                          std::to_string(status) + ")");
      return 0;
    }
    return 1;
  }

  // Writes BASE.verified (or .verify-failed) beside the set; its key, or
  // "" when it could not be written.
  std::string LeaveResult(const BackupSummary& b, bool held, const std::string& what) {
    std::string key = prefix_ + VerificationName(b.base, held);
    // The body is lines separated by CRLF; each problem follows as its own "problem" line, made
    // showable first.
    std::string body = "kestrune verification 1\r\nbase " + b.base + "\r\nat " +
                       s3::IsoTime(c_.now) + "\r\nresult " + (held ? "held" : "failed") +
                       "\r\nchecked " + what + "\r\n";
    for (const std::string& p : problems_) body += "problem " + ShowableText(p) + "\r\n";
    MemoryStream stream(body);
    if (!c_.s3->PutObject(c_.bucket, key, stream, false)) {
      err_ << "kestrune-admin: the result of " << b.base << " could not be left as " << key << ": "
           << c_.s3->FailureText() << "\n";
      // note_failed_ makes VerifyBackup return false even when every check held.
      note_failed_ = true;
      return "";
    }
    return key;
  }

  const Context& c_;
  const VerifyRequest& r_;
  std::ostream& out_;
  std::ostream& err_;
  std::string prefix_;
  std::vector<std::string> problems_;
  std::string password_;  // the backup in hand's, when encrypted; never shown
  // Declared after password_, this is destroyed before it, so the password is wiped while it still
  // exists.
  crypto::WipeOnExit wipe_password_{password_};
  bool note_failed_ = false;
};

}  // namespace

// Any std::exception that escapes the Verifier becomes kFailed with its message. CommandErrors
// raised while choosing are already handled inside Run.
int Verify(const Context& c, const VerifyRequest& r, std::ostream& out, std::ostream& err) {
  try {
    return Verifier(c, r, out, err).Run();
  } catch (const std::exception& e) {
    err << "kestrune-admin: " << e.what() << "\n";
    return kFailed;
  }
}

}  // namespace kestrune::admin
