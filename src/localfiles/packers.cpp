/*
 * Turns a list of backup files into pieces ready to upload, either by running 7-Zip as a child
 * process or by writing a zip archive and cutting it into numbered parts. ShellExecute_AndWait
 * runs the child while the UI keeps running. PackWithSevenZip builds the child's arguments with
 * SevenZipArguments, then checks the folder for the stub and the gapless volumes it expects.
 * SplitFile reads base + ".LZX" once, writing each part and computing its MD5 and SHA-256 in the
 * same pass. WriteKeyFile seals a password into the set's key file and returns that file as a
 * piece.
 */
#include "localfiles/packers.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "encryption/set_key.h"
#include "localfiles/staging.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/zip_archive.h"

namespace kestrune {

int ShellExecute_AndWait(const std::string& program, const std::vector<std::string>& args,
                         EventQueue& queue, Strip& strip, std::string* launch_error,
                         const std::function<bool()>& stop, const std::string* input) {
  std::string error_text;
  // Start signals failure by returning nothing and filling error_text; otherwise the optional
  // holds the running child.
  std::optional<ChildProcess> child = ChildProcess::Start(program, args, error_text, input);
  if (!child) {
    if (launch_error != nullptr) {
      *launch_error = error_text;
    } else {
      // With no launch_error out-parameter, the reason goes to the strip together with the
      // program's name.
      strip.ShowMessage(error_text, program);
    }
    return -1;
  }
  // Polls rather than blocking, so UI events keep flowing. killed limits Kill to one call, and
  // after it the loop still waits for the child's real exit status.
  for (bool killed = false;;) {
    if (std::optional<int> status = child->TryWait()) return *status;
    if (!killed && stop && stop()) {
      child->Kill();
      killed = true;
    }
    // Between polls the event queue gets up to 50 ms, so a finished child is noticed within about
    // that time.
    queue.WaitAndProcess(std::chrono::milliseconds(50));
  }
}

std::vector<std::string> SevenZipArguments(const std::string& volume_size,
                                           const std::string& archive, const FileList& files,
                                           bool encrypted) {
  // Example: volume_size "50m", archive "X.exe" and files a, b give a -mx1 -v50m -sfx X.exe -- a
  // b. The "--" keeps a file name starting with '-' from being read as a switch.
  std::vector<std::string> args = {"a", "-mx1", "-v" + volume_size, "-sfx", archive, "--"};
  // The switches go right after "a", so the encrypted form reads a -p -mhe=on -mx1 ...
  if (encrypted) args.insert(args.begin() + 1, {"-p", "-mhe=on"});
  args.insert(args.end(), files.begin(), files.end());
  return args;
}

PieceSet PackWithSevenZip(const std::string& program, const std::string& volume_size,
                          const std::string& archive, const FileList& files, EventQueue& queue,
                          Strip& strip, const std::function<bool()>& stop,
                          const std::string& password) {
  std::string launch_error;
  // 7-Zip reads one line for the password of a new archive.
  std::string input = password + "\n";
  // Standard input is piped only when the password is non-empty; an empty password sends no input
  // and no -p switch.
  int status = ShellExecute_AndWait(
      program, SevenZipArguments(volume_size, archive, files, !password.empty()), queue, strip,
      &launch_error, stop, password.empty() ? nullptr : &input);
  // The launch error is checked before the status because a failed launch returns -1, which would
  // otherwise read as an exit code.
  if (!launch_error.empty()) {
    throw Error("7-Zip could not be started ('" + program + "'): " + launch_error);
  }
  // Any status but 0 is a failure, a negative one (a crash on Windows) too:
  // the pieces of a failed packing never travel.
  if (status != 0) {
    throw Error("7-Zip failed with exit code " + std::to_string(status) + " packing '" + archive +
                "'");
  }
  // Keeps everything before the base name, so folder + name below forms each piece's path.
  std::string folder = archive.substr(0, archive.size() - files::BaseName(archive).size());
  std::optional<PieceName> stub = ParsePieceName(files::BaseName(archive));
  // The archive name must itself parse as a stub (base then ".exe"), which also yields the base
  // the volumes share.
  if (!stub || stub->kind != PieceName::kStub) throw Error("'" + archive + "' is no archive name");
  PieceSet set;
  set.base = stub->base;
  std::vector<std::string> names;
  // The pattern can match more than pieces. Only entries that are not folders and that parse as
  // pieces of this very base are kept.
  for (const files::FolderEntry& e : files::ListFolder(folder, set.base + ".*")) {
    std::optional<PieceName> p = ParsePieceName(e.name);
    if (!e.is_folder && p && p->base == set.base) names.push_back(e.name);
  }
  // PieceOrderLess puts the stub first and sorts volumes by numeric index, which the check below
  // relies on.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return PieceOrderLess(a, b); });
  // The stub, then volumes 1 to n: anything else is not what 7-Zip makes.
  bool whole =
      !names.empty() && ParsePieceName(names[0])->kind == PieceName::kStub && names.size() >= 2;
  // Volume i must sit at position i. With stub, .001, .003 the second place holds index 3, not 2,
  // so the set is refused. Any other piece of this base in the folder, a key file included, also
  // fails the check.
  for (size_t i = 1; whole && i < names.size(); ++i) {
    std::optional<PieceName> p = ParsePieceName(names[i]);
    whole = p->kind == PieceName::kVolume && p->index == i;
  }
  if (!whole) throw Error("7-Zip left no complete set of volumes for '" + archive + "'");
  for (const std::string& name : names) set.pieces.push_back(DescribeFile(folder + name));
  return set;
}

void PackWithZip(const std::string& archive, const FileList& files) {
  // An empty list returns before a ZipArchive is constructed.
  if (files.empty()) return;
  ZipArchive zip(archive);
  for (const std::string& f : files) zip.AddOrUpdate(f);
  zip.Commit();
}

Piece WriteKeyFile(const std::string& folder, const std::string& base,
                   const std::vector<std::string>& recipients, const std::string& password) {
  std::string path = files::JoinPath(folder, KeyFileName(base));
  files::OutputFile out(path);
  std::string sealed = set_key::Seal(recipients, password);
  out.Write(sealed.data(), sealed.size());
  // Sync comes before Close so the key file's bytes are on stable storage before the file is
  // described as a piece.
  out.Sync();
  out.Close();
  return DescribeFile(path);
}

std::string PartName(const std::string& base, uint32_t index) {
  return base + "_" + text::ZeroPad(index, 3) + ".LZX";
}

std::vector<Piece> SplitFile(const std::string& base, int32_t part_size, uint16_t& part_count) {
  if (part_size <= 0) throw Error("The part size must be positive");
  files::InputFile source(base + ".LZX");
  uint64_t remaining = source.Size();
  // Always one part more than the whole multiples. 120 MiB in 50 MiB parts gives 2 + 1 = 3 parts
  // of 50, 50 and 20 MiB; exactly 100 MiB also gives 3, the last one empty.
  uint64_t parts = remaining / static_cast<uint64_t>(part_size) + 1;
  // Keeps the count below the uint16_t range, so i, which ends at parts + 1, cannot wrap.
  if (parts >= 65535) {
    throw Error("'" + base + ".LZX' would need " + std::to_string(parts) + " parts");
  }
  auto buffer = std::make_unique<char[]>(kSplitChunk);
  std::vector<Piece> pieces;
  uint16_t i = 1;
  try {
    for (; i <= parts; ++i) {
      std::string part = PartName(base, i);
      files::OutputFile out(part);
      // The digests that the upload sends are made here, while the bytes
      // pass: the piece is never read again to make them.
      crypto::Digest md5(crypto::Digest::Kind::kMd5);
      crypto::Digest sha256(crypto::Digest::Kind::kSha256);
      // Each part takes part_size bytes or whatever remains, so only the last part is shorter.
      uint64_t left = std::min<uint64_t>(static_cast<uint64_t>(part_size), remaining);
      Piece piece{files::BaseName(part), left, "", ""};
      while (left > 0) {
        // Reads go in chunks of at most kSplitChunk bytes through one reused buffer.
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, kSplitChunk));
        size_t got = source.Read(buffer.get(), want);
        // A zero read means the source held fewer bytes than its size said at the start.
        if (got == 0) throw Error("'" + base + ".LZX' ended early while writing '" + part + "'");
        out.Write(buffer.get(), got);
        md5.Update(buffer.get(), got);
        sha256.Update(buffer.get(), got);
        left -= got;
        remaining -= got;
      }
      out.Close();
      piece.md5 = crypto::HexLower(md5.Final());
      piece.sha256 = crypto::HexLower(sha256.Final());
      pieces.push_back(std::move(piece));
    }
  } catch (...) {
    // On failure i is the part being written. Parts 1 to i are deleted, and the k <= parts bound
    // keeps the loop within the real part count.
    part_count = i;
    // An incomplete set of parts must never be taken for a backup later.
    for (uint16_t k = 1; k <= i && k <= parts; ++k)
      files::DeleteFileIgnoringErrors(PartName(base, k));
    throw;
  }
  // After the loop i is parts + 1, and that is what the caller receives.
  part_count = i;
  return pieces;
}

}  // namespace kestrune
