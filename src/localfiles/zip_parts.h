// Zip mode's packing in one pass: a stored ZIP archive (PKWARE's APPNOTE)
// written straight into its parts, each part's size and digests made as its
// bytes pass, so that every backup file is read once and every byte written
// once. The archive the parts join into reads in unzip, 7-Zip, bsdtar and
// the zip engine: each file an entry under its bare name, stored, with its
// modification time; Zip64 where a size or an offset needs it. With a
// password, every entry is WinZip AES-256 (AE-1: its data encrypted and
// authenticated, the CRC of the plain data kept), which 7-Zip, bsdtar and
// the zip engine open and Info-ZIP's unzip does not. An entry's CRC follows
// its data in a data descriptor, since the bytes before it are already on
// their way into a part.
//
// Nothing here publishes anything: the parts are written where `base`
// says (a staging folder). Failures throw kestrune::Error with the path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "localfiles/pieces.h"
#include "localfiles/search.h"

namespace kestrune {

// Writes `files` as one archive into the parts PartName(base, 1), _002, ...
// of `part_size` bytes, the last one shorter (empty when the archive is an
// exact multiple), and returns them with their sizes and digests: MD5 always,
// SHA-256 only `with_sha256` (a version-2 signature has no use for it, and it
// costs a third of the packing). Two files of one name: the newer is packed, as the zip engine's update does.
// `part_count` ends as the number of parts + 1, or as the index of the part
// that failed when an error ends the packing; then the parts made are removed.
std::vector<Piece> PackZipIntoParts(const std::string& base, const FileList& files,
                                    uint64_t part_size, const std::string& password,
                                    bool with_sha256, uint16_t& part_count);

}  // namespace kestrune
