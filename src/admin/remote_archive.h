// A backup's archive read where it lies in the bucket: a span of its bytes
// across the pieces that hold it (range requests), and a zip archive's
// directory from its end, before anything is downloaded whole.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin/zip_directory.h"
#include "catalogue/listing.h"

namespace kestrune::admin {

// `count` bytes of the archive from `offset`; nothing when a request fails.
std::optional<std::string> ReadArchive(const Context& c, const BackupSummary& b, uint64_t offset,
                                       uint64_t count);

// The entries of a zip backup's central directory; nothing when it cannot
// be read (a request fails, or the end holds no directory).
std::optional<std::vector<ZipDirectoryEntry>> RemoteZipDirectory(const Context& c,
                                                                 const BackupSummary& b);

}  // namespace kestrune::admin
