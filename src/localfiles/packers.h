// Turning the selected backup files into upload-ready pieces: 7-Zip volumes
// of a self-extracting archive, and each set's key file when it is
// encrypted (zip mode's parts are written by localfiles/zip_parts.h). The
// run packs into a staging folder (localfiles/staging.h); nothing here
// publishes anything. PackWithZip and SplitFile make a zip set the way the
// earlier program did, in two passes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "localfiles/pieces.h"
#include "localfiles/search.h"
#include "platform/event_queue.h"
#include "platform/strip.h"

namespace kestrune {

// The fixed part size of zip mode: 50 MiB.
inline constexpr int32_t kZipPartSize = 52428800;
// The largest single read and write of SplitFile.
inline constexpr size_t kSplitChunk = 61440;

// Runs `program` with `args` and waits, processing UI events every 50 ms.
// Returns the exit status. When the program cannot be started it returns
// -1: the system's reason goes to `launch_error` when one is given, else to
// a message box. Once `stop` (when given) says so, the program is ended.
// `input`, when given, is what the program reads on its standard input.
int ShellExecute_AndWait(const std::string& program, const std::vector<std::string>& args,
                         EventQueue& queue, Strip& strip, std::string* launch_error = nullptr,
                         const std::function<bool()>& stop = nullptr,
                         const std::string* input = nullptr);

// 7-Zip's arguments: add, level 1, volumes of `volume_size` (7-Zip's own
// form: "50m" for 50 MiB, "4096b" for 4096 bytes), self-extracting, the
// archive, then "--" and the files (newest first). Encrypted: "-p" (7-Zip
// then reads the password from its standard input) and "-mhe=on", which
// hides the names too.
std::vector<std::string> SevenZipArguments(const std::string& volume_size,
                                           const std::string& archive, const FileList& files,
                                           bool encrypted = false);

// Packs `files` with 7-Zip into `archive` ("X.exe" in a staging folder) and
// returns the set it made: the stub and the volumes ("X.7z.001" or
// "X.exe.001", ...), ordered, with sizes and digests. Throws when 7-Zip cannot
// be started, ends with any status but 0, or leaves no stub or no volume
// 1 to n without a gap. A non-empty `password` encrypts the archive with
// it; it reaches 7-Zip through a pipe, never its command line.
PieceSet PackWithSevenZip(const std::string& program, const std::string& volume_size,
                          const std::string& archive, const FileList& files, EventQueue& queue,
                          Strip& strip, const std::function<bool()>& stop = nullptr,
                          const std::string& password = "");

// Adds `files` to the stored ZIP `archive` (extended when it exists) in one
// write of the archive, as the earlier program packed (the uploader packs
// with PackZipIntoParts). Throws when the engine fails.
void PackWithZip(const std::string& archive, const FileList& files);

// Writes the key file of an encrypted set into `folder` (flushed) and
// returns it as the set's last piece: `password` sealed to `recipients`.
// Throws.
Piece WriteKeyFile(const std::string& folder, const std::string& base,
                   const std::vector<std::string>& recipients, const std::string& password);

// The name of part `index` of `base`: base + "_" + at least three digits + ".LZX".
std::string PartName(const std::string& base, uint32_t index);

// Cuts base + ".LZX" into parts of `part_size` bytes (the last one shorter,
// or empty when the size is an exact multiple) and returns them with their
// sizes and digests (made as the bytes pass). `part_count` ends as the number of parts + 1, or as
// the index of the part that failed when an error ends the split; then the parts of this split are
// removed. The source stays in place. Throws with the failing path.
std::vector<Piece> SplitFile(const std::string& base, int32_t part_size, uint16_t& part_count);

}  // namespace kestrune
