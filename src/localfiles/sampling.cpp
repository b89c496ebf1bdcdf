/*
 * Measures a backup file without keeping its bytes, and compares the measures of new files with
 * those of a baseline set. MeasureFile reads the first 16 bytes and up to kSampleCount evenly
 * spaced blocks. FiguresOf turns them into a compression ratio per thousand at zlib level 1, a
 * short hash of the header and, when the header starts with four letters, a short hash of those
 * letters. LooksEncrypted then checks two signs in turn: a new file that no longer compresses
 * where the baseline did, and a header class that every baseline file shared and no new file has.
 */
#include "localfiles/sampling.h"

#include <zlib.h>

#include <algorithm>

#include "platform/crypto.h"
#include "platform/files.h"

namespace kestrune {

namespace {

// The first eight hex digits of the SHA-256, that is 32 bits: enough to tell headers apart in a
// record without holding their bytes.
std::string ShortHash(std::string_view bytes) {
  crypto::Digest d(crypto::Digest::Kind::kSha256);
  d.Update(bytes);
  return crypto::HexLower(d.Final()).substr(0, 8);
}

// A format shows itself in letters at the start ("TAPE", "MSSQ"): random
// or encrypted bytes almost never do (about 2 in 1,000 files).
bool HasMagic(std::string_view first) {
  // Only ASCII letters count: "TAPE" followed by zero bytes passes, while a zero byte then "TAP"
  // does not.
  if (first.size() < 4) return false;
  return std::all_of(first.begin(), first.begin() + 4, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

}  // namespace

FileFigures FiguresOf(const std::string& name, std::string_view first_bytes,
                      const std::vector<std::string>& samples) {
  FileFigures f;
  f.name = name;
  // Only the first 16 bytes are hashed, so files that share those bytes hash alike whatever
  // follows. header_class stays empty when there is no magic.
  first_bytes = first_bytes.substr(0, 16);
  f.header_hash = ShortHash(first_bytes);
  if (HasMagic(first_bytes)) f.header_class = ShortHash(first_bytes.substr(0, 4));
  uint64_t in = 0, out = 0;
  std::vector<unsigned char> packed;
  for (const std::string& s : samples) {
    if (s.empty()) continue;
    // compressBound is the largest output zlib can produce for this input, so compress2 has room
    // even for data that does not shrink.
    uLongf length = compressBound(static_cast<uLong>(s.size()));
    packed.resize(length);
    if (compress2(packed.data(), &length, reinterpret_cast<const Bytef*>(s.data()),
                  static_cast<uLong>(s.size()), 1) != Z_OK) {
      // A failed compression counts the sample as stored unchanged, which is 1000 ‰ for that
      // sample.
      length = static_cast<uLongf>(s.size());
    }
    in += s.size();
    // The cap keeps the ratio at most 1000: zlib's overhead on random data could return, say,
    // 16395 bytes for 16384, and that counts as 16384.
    out += std::min<uint64_t>(length, s.size());
  }
  // No sample bytes at all (an empty file) counts as incompressible, 1000. Example: 32768 bytes in
  // and 10224 out give 10224000 / 32768 = 312.
  f.ratio_permille = in == 0 ? 1000 : static_cast<int>(out * 1000 / in);
  return f;
}

FileFigures MeasureFile(const std::string& path) {
  files::InputFile file(path);
  uint64_t size = file.Size();
  // A file shorter than 16 bytes gives a shorter read, and the resize keeps only what arrived.
  std::string first(16, '\0');
  first.resize(file.Read(first.data(), first.size()));
  std::vector<std::string> samples;
  // Blocks start at multiples of size / 16. A 1,600,000-byte file gives step 100,000 and blocks at
  // 0, 100,000, … 1,500,000. A file under 16 bytes gives step 0, and an empty file gives no
  // samples.
  uint64_t step = size / kSampleCount;
  for (size_t i = 0; i < kSampleCount; ++i) {
    uint64_t at = step * i;
    if (at >= size) break;
    // The last block is cut short at the end of the file.
    std::string block(static_cast<size_t>(std::min<uint64_t>(kSampleBytes, size - at)), '\0');
    file.Seek(at);
    size_t got = 0;
    // Read may return fewer bytes than asked for, so it is repeated until the block is full or it
    // returns 0. Only the bytes that arrived are kept.
    while (got < block.size()) {
      size_t n = file.Read(block.data() + got, block.size() - got);
      if (n == 0) break;
      got += n;
    }
    block.resize(got);
    samples.push_back(std::move(block));
    if (step == 0) break;  // a file smaller than the samples: read once
  }
  return FiguresOf(files::BaseName(path), first, samples);
}

std::string LooksEncrypted(const std::vector<FileFigures>& baseline,
                           const std::vector<FileFigures>& now) {
  if (baseline.empty() || now.empty()) return "";
  int loosest = 0;
  // loosest is the worst-compressing file of the baseline.
  for (const FileFigures& b : baseline) loosest = std::max(loosest, b.ratio_permille);
  // This check applies only when every baseline file packed to at most 800 ‰. The first new file,
  // in `now` order, at 950 ‰ or more is named. Baselines of 312 and 640 with a new file at 1000
  // flag; a single baseline file at 850 turns this check off.
  if (loosest <= kCompressible) {
    for (const FileFigures& f : now) {
      if (f.ratio_permille >= kIncompressible) {
        return f.name + " no se comprime (" + std::to_string(f.ratio_permille) +
               " ‰; las anteriores, como mucho " + std::to_string(loosest) + " ‰)";
      }
    }
  }
  // A format every baseline file showed, and none of the new ones.
  const std::string& shared = baseline.front().header_class;
  // The class must be non-empty and identical in every baseline file. The message names the first
  // new file, whose class may be empty.
  bool all_share = !shared.empty() && std::all_of(baseline.begin(), baseline.end(),
                                                   [&](const FileFigures& b) {
                                                     return b.header_class == shared;
                                                   });
  if (all_share && std::none_of(now.begin(), now.end(), [&](const FileFigures& f) {
        return f.header_class == shared;
      })) {
    return now.front().name + " ya no empieza como las copias anteriores (cabecera " +
           (now.front().header_class.empty() ? std::string("sin formato") : now.front().header_class) +
           "; antes " + shared + ")";
  }
  return "";
}

}  // namespace kestrune
