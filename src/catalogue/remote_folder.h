// The remote folder of an installation, as the S3 client sees it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "catalogue/listing.h"
#include "platform/error.h"
#include "s3/s3storage.h"

namespace kestrune {

struct FolderListing {
  std::vector<ListedObject> objects;         // in listing order
  std::vector<std::string> common_prefixes;  // of a delimited listing
  TreeNode tree;                             // mirror of the last reply
};

// A listing that could not be had: the request failed (`reason` holds the
// service's status and code, or the connection's error), or its reply was
// no listing. what() is the uploader's own text; other programs word it
// from the parts.
class ListingError : public Error {
 public:
  ListingError(const std::string& message, std::string prefix, std::string reason,
               int status = 0)
      : Error(message), prefix(std::move(prefix)), reason(std::move(reason)), status(status) {}
  std::string prefix;
  std::string reason;
  int status;  // the service's refusal (405: it has no such listing); 0 for any other failure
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
// The same, a page at a time: `on_page` sees each page as it arrives (and
// may take what it holds), so that nothing of a whole bucket stays in memory.
void ListFolderPages(TS3Storage& s3, const std::string& bucket, const std::string& prefix,
                     const ListingOptions& options,
                     const std::function<void(ListingPage&)>& on_page);

}  // namespace kestrune
