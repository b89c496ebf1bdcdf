// Whether a shop's own backup files went bad: malware that encrypts the
// .bak files in place never touches the bucket, and the uploader would
// deliver garbage as the newest backups. A few samples spread over each new
// file tell: a database backup compresses, an encrypted one does not, and
// its format's header (SQL Server's "TAPE", say) disappears. Nothing of a
// file's bytes is kept: the record (which travels in the clear under
// EncryptTo) holds a ratio and two short hashes.
//
// The comparison is with a baseline, the last set whose record carries no
// flag (garbage compared with garbage looks normal). MeasureFile reads the
// file; everything else is pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "localfiles/pieces.h"

namespace kestrune {

// Samples a file: kSampleCount blocks of kSampleBytes spread evenly over it.
inline constexpr size_t kSampleCount = 16;
inline constexpr size_t kSampleBytes = 16384;
// Files that compress to at most this much (per thousand) are compressible;
// at least kIncompressible, not.
inline constexpr int kCompressible = 800;
inline constexpr int kIncompressible = 950;

// The figures of a file from its first bytes (up to 16 are used) and its
// samples.
FileFigures FiguresOf(const std::string& name, std::string_view first_bytes,
                      const std::vector<std::string>& samples);

// Reads the samples of the file at `path` and returns its figures (named as
// the file, without its folder). Throws when it cannot be read.
FileFigures MeasureFile(const std::string& path);

// Why the files of `now` look unlike the `baseline` set's, as a ransomware's
// work would ("Morvessa_…BAK no se comprime (1000 ‰; antes 312 ‰)"); "" when
// they do not, or when the baseline has no figures.
std::string LooksEncrypted(const std::vector<FileFigures>& baseline,
                           const std::vector<FileFigures>& now);

}  // namespace kestrune
