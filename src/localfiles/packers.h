// Turning the selected backup files into upload-ready pieces: 7-Zip volumes
// of a self-extracting archive, or a stored ZIP archive cut into parts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "localfiles/search.h"
#include "platform/event_queue.h"
#include "platform/strip.h"

namespace kestrune {

// The fixed part size of zip mode: 50 MiB.
inline constexpr int32_t kZipPartSize = 52428800;
// The largest single read and write of SplitFile.
inline constexpr size_t kSplitChunk = 61440;

// Masks of the volumes that 7-Zip leaves: "X.7z.001" (7-Zip for Windows)
// and "X.exe.001" (7-Zip on Linux names volumes after the archive).
inline const std::vector<std::string> kVolumeMasks = {"*.7z.???", "*.exe.???"};

// Runs `program` with `args` and waits, processing UI events every 50 ms.
// Returns the exit status; -1 when it could not be started, in which case a
// message box has shown the system's reason and the caller goes on.
int ShellExecute_AndWait(const std::string& program, const std::vector<std::string>& args,
                         EventQueue& queue, Strip& strip);

// 7-Zip's arguments: add, level 1, volumes of `part_size_mb` MiB,
// self-extracting, the archive, then "--" and the files (newest first).
std::vector<std::string> SevenZipArguments(int32_t part_size_mb, const std::string& archive,
                                           const FileList& files);

// Packs `files` with 7-Zip into `archive` (".exe"); nothing happens when
// `files` is empty. Throws when 7-Zip ends with a non-zero status, after
// removing the pieces that this packing wrote.
void PackWithSevenZip(const std::string& program, int32_t part_size_mb,
                      const std::string& archive, const FileList& files, EventQueue& queue,
                      Strip& strip);

// Adds `files` to the stored ZIP `archive` (extended when it exists) in one
// write of the archive. Throws when the engine fails.
void PackWithZip(const std::string& archive, const FileList& files);

// The name of part `index` of `base`: base + "_" + at least three digits + ".LZX".
std::string PartName(const std::string& base, uint32_t index);

// Cuts base + ".LZX" into parts of `part_size` bytes (the last one shorter,
// or empty when the size is an exact multiple). `part_count` ends as the
// number of parts + 1, or as the index of the part that failed when an error
// ends the split; then the parts of this split are removed, so that no
// incomplete set is ever uploaded. The source stays in place. Throws with
// the failing path.
void SplitFile(const std::string& base, int32_t part_size, uint16_t& part_count);

}  // namespace kestrune
