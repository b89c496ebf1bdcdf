// The versions of a folder's objects (ListObjectVersions): read page by
// page, and the folder as it stood at a past moment. Parsing and the moment
// are pure; ListVersions asks the service.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "catalogue/listing.h"
#include "s3/s3storage.h"

namespace kestrune {

// One Version or DeleteMarker entry; the object's version_id is set.
struct ObjectVersion {
  ListedObject object;  // a delete marker has no size or ETag
  bool delete_marker = false;
  bool latest = false;  // IsLatest
};

struct VersionsPage {
  std::vector<ObjectVersion> versions;  // in document order: by key, each key's newest first
  bool truncated = false;
  std::string next_key_marker, next_version_marker;
};

// One reply of ?versions, keys decoded when it says <EncodingType>url</EncodingType>.
// Throws kestrune::Error when the body is no such listing.
VersionsPage ParseVersionsPage(const std::string& body);

// Every version and delete marker under `prefix`, following the markers
// until the listing ends. Throws ListingError (remote_folder.h) when a
// request fails or a reply is no listing of versions.
std::vector<ObjectVersion> ListVersions(TS3Storage& s3, const std::string& bucket,
                                        const std::string& prefix);
// The same, each page handed to `take` as it arrives (a bucket's worth of
// versions need not be held at once).
void ListVersionPages(TS3Storage& s3, const std::string& bucket, const std::string& prefix,
                      const std::function<void(VersionsPage&)>& take);

// An S3 time ("2026-12-13T10:20:30.123Z", "…30Z") as a text that orders as
// the time does, whatever the fraction's digits.
std::string TimeOrder(const std::string& s3_time);

// The objects as they stood at `at` (an S3 time, "2026-12-13T10:20:30.999Z"):
// each key's newest version written at or before it, unless that is a
// delete marker. In key order; each carries its version_id.
std::vector<ListedObject> ObjectsAt(const std::vector<ObjectVersion>& versions,
                                    const std::string& at);

}  // namespace kestrune
