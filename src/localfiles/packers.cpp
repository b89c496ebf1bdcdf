#include "localfiles/packers.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/zip_archive.h"

namespace kestrune {

int ShellExecute_AndWait(const std::string& program, const std::vector<std::string>& args,
                         EventQueue& queue, Strip& strip) {
  std::string error_text;
  std::optional<ChildProcess> child = ChildProcess::Start(program, args, error_text);
  if (!child) {
    strip.ShowMessage(error_text, program);
    return -1;
  }
  for (;;) {
    if (std::optional<int> status = child->TryWait()) return *status;
    queue.WaitAndProcess(std::chrono::milliseconds(50));
  }
}

std::vector<std::string> SevenZipArguments(int32_t part_size_mb, const std::string& archive,
                                           const FileList& files) {
  std::vector<std::string> args = {"a", "-mx1", "-v" + std::to_string(part_size_mb) + "m", "-sfx",
                                   archive, "--"};
  args.insert(args.end(), files.begin(), files.end());
  return args;
}

namespace {

// The archive and its volumes in either naming ("X.exe.001" or "X.7z.001").
std::vector<std::string> ArchivePieces(const std::string& archive) {
  std::string folder = archive.substr(0, archive.find_last_of('/') + 1);
  std::string name = files::BaseName(archive);
  std::string stem = name.substr(0, name.find_last_of('.'));
  std::vector<std::string> pieces;
  for (const std::string& mask : {name, name + ".???", stem + ".7z.???"}) {
    for (const files::FolderEntry& e : files::ListFolder(folder, mask)) {
      pieces.push_back(folder + e.name);
    }
  }
  return pieces;
}

}  // namespace

void PackWithSevenZip(const std::string& program, int32_t part_size_mb,
                      const std::string& archive, const FileList& files, EventQueue& queue,
                      Strip& strip) {
  if (files.empty()) return;
  std::vector<std::string> before = ArchivePieces(archive);
  int status = ShellExecute_AndWait(program, SevenZipArguments(part_size_mb, archive, files),
                                    queue, strip);
  if (status > 0) {
    // Pieces of a failed packing must never travel as a backup: remove what
    // this packing wrote, and only that (earlier runs' pieces wait for upload).
    for (const std::string& piece : ArchivePieces(archive)) {
      if (std::find(before.begin(), before.end(), piece) == before.end()) {
        files::DeleteFileIgnoringErrors(piece);
      }
    }
    throw Error("7-Zip failed with exit code " + std::to_string(status) + " packing '" +
                archive + "'");
  }
}

void PackWithZip(const std::string& archive, const FileList& files) {
  if (files.empty()) return;
  ZipArchive zip(archive);
  for (const std::string& f : files) zip.AddOrUpdate(f);
  zip.Commit();
}

std::string PartName(const std::string& base, uint32_t index) {
  return base + "_" + text::ZeroPad(index, 3) + ".LZX";
}

void SplitFile(const std::string& base, int32_t part_size, uint16_t& part_count) {
  if (part_size <= 0) throw Error("The part size must be positive");
  files::InputFile source(base + ".LZX");
  uint64_t remaining = source.Size();
  uint64_t parts = remaining / static_cast<uint64_t>(part_size) + 1;
  if (parts >= 65535) {
    throw Error("'" + base + ".LZX' would need " + std::to_string(parts) + " parts");
  }
  auto buffer = std::make_unique<char[]>(kSplitChunk);
  uint16_t i = 1;
  try {
    for (; i <= parts; ++i) {
      std::string part = PartName(base, i);
      files::OutputFile out(part);
      uint64_t left = std::min<uint64_t>(static_cast<uint64_t>(part_size), remaining);
      while (left > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, kSplitChunk));
        size_t got = source.Read(buffer.get(), want);
        if (got == 0) throw Error("'" + base + ".LZX' ended early while writing '" + part + "'");
        out.Write(buffer.get(), got);
        left -= got;
        remaining -= got;
      }
      out.Close();
    }
  } catch (...) {
    part_count = i;
    // An incomplete set of parts must never be taken for a backup later:
    // the parts of this split go, the archive stays for the next attempt.
    for (uint16_t k = 1; k <= i && k <= parts; ++k) files::DeleteFileIgnoringErrors(PartName(base, k));
    throw;
  }
  part_count = i;
}

}  // namespace kestrune
