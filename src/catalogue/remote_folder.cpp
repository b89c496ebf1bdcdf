#include "catalogue/remote_folder.h"

#include "platform/error.h"

namespace kestrune {

namespace {

// A folder holds a few backups of a few hundred parts at most, a bucket
// some thousands of installations; this many pages of a thousand keys means
// a server that never ends its listing.
constexpr int kMaxPages = 100000;

}  // namespace

void ListFolderPages(TS3Storage& s3, const std::string& bucket, const std::string& prefix,
                     const ListingOptions& options,
                     const std::function<void(ListingPage&)>& on_page) {
  std::string marker;
  for (int page_number = 0;; ++page_number) {
    if (page_number == kMaxPages)
      throw ListingError("The listing of " + prefix + " does not end", prefix, "it does not end");
    std::string body;
    if (!s3.ListObjects(bucket, body, prefix, marker, options.delimiter, options.url_keys)) {
      std::string reason = s3.LastResult.empty() ? "" : s3.LastResult[0];
      for (const std::string& line : s3.LastResult) {
        size_t at = line.find("<Code>");
        if (at != std::string::npos) reason += " " + line.substr(at, line.find("</Code>") - at + 7);
      }
      if (!s3.LastSocketError.empty()) reason += " " + s3.LastSocketError;
      throw ListingError("No se pudo listar la carpeta remota " + prefix + " (" + reason + ")",
                         prefix, s3.FailureText());
    }
    ListingPage page;
    try {
      page = ParseListing(body);
    } catch (const Error& e) {
      throw ListingError("No se pudo leer el listado de " + prefix + ": " + e.what(), prefix,
                         std::string("the reply is no listing: ") + e.what());
    }
    bool truncated = page.truncated;
    std::string next = page.next_marker;
    on_page(page);
    if (!truncated) return;
    if (next.empty() || next == marker) {
      throw ListingError("The listing of " + prefix + " is truncated without a way to go on",
                         prefix, "it is truncated without a way to go on");
    }
    marker = next;
  }
}

FolderListing ListFolder(TS3Storage& s3, const std::string& bucket, const std::string& prefix,
                         const ListingOptions& options) {
  FolderListing listing;
  ListFolderPages(s3, bucket, prefix, options, [&](ListingPage& page) {
    listing.objects.insert(listing.objects.end(), page.objects.begin(), page.objects.end());
    listing.common_prefixes.insert(listing.common_prefixes.end(), page.common_prefixes.begin(),
                                   page.common_prefixes.end());
    listing.tree = std::move(page.tree);
  });
  return listing;
}

}  // namespace kestrune
