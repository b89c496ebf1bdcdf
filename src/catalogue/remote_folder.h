// The remote folder of an installation, as the S3 client sees it.
#pragma once

#include <string>
#include <vector>

#include "catalogue/listing.h"
#include "s3/s3storage.h"

namespace kestrune {

struct FolderListing {
  std::vector<ListedObject> objects;         // in listing order
  std::vector<std::string> common_prefixes;  // of a delimited listing
  TreeNode tree;                             // mirror of the last reply
};

// How a listing is asked for.
struct ListingOptions {
  std::string delimiter;  // roll keys up to common prefixes at it ("/")
  bool url_keys = false;  // encoding-type=url: any key the service holds reads back exactly
};

// Lists every key that begins with `prefix`, following a truncated reply
// with its continuation marker until the listing is complete. Throws
// kestrune::Error when a request fails or a reply is not a listing: a
// partial listing must never pass for the whole folder.
FolderListing ListFolder(TS3Storage& s3, const std::string& bucket, const std::string& prefix,
                         const ListingOptions& options = {});

}  // namespace kestrune
