/*
 * Lists a bucket folder through the S3 client one page at a time, reads each reply into a
 * ListingPage and hands it to a callback; ListFolder uses that callback to gather every page's
 * objects and common prefixes into one FolderListing. A failed request, an unreadable reply, and a
 * listing that s3::PageThrough ends as stuck or endless all throw ListingError, so a caller never
 * holds part of a folder as if it were all of it.
 */
#include "catalogue/remote_folder.h"

#include "platform/error.h"
#include "s3/paging.h"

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
  // Each call asks for the page after `marker` and returns where the next page starts.
  s3::PagingEnd end = s3::PageThrough<std::string>(kMaxPages, [&](const std::string& marker) {
    std::string body;
    if (!s3.ListObjects(bucket, body, prefix, marker, options.delimiter, options.url_keys)) {
      // The reason starts with the first line of the client's last result, then adds each
      // <Code>…</Code> element found in any of its lines and the socket error when there is one.
      std::string reason = s3.LastResult().empty() ? "" : s3.LastResult()[0];
      for (const std::string& line : s3.LastResult()) {
        size_t at = line.find("<Code>");
        if (at != std::string::npos) reason += " " + line.substr(at, line.find("</Code>") - at + 7);
      }
      if (!s3.LastSocketError().empty()) reason += " " + s3.LastSocketError();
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
    // The turn is taken before on_page runs, so the callback may move the page's contents out
    // without losing the truncation flag or the next marker.
    s3::PageTurn<std::string> turn{true, page.truncated, page.next_marker};
    on_page(page);
    return turn;
  });
  if (end == s3::PagingEnd::kStuck) {
    throw ListingError("The listing of " + prefix + " is truncated without a way to go on", prefix,
                       s3::PagingProblem(end));
  }
  if (end == s3::PagingEnd::kEndless) {
    throw ListingError("The listing of " + prefix + " does not end", prefix,
                       s3::PagingProblem(end));
  }
}

FolderListing ListFolder(TS3Storage& s3, const std::string& bucket, const std::string& prefix,
                         const ListingOptions& options) {
  FolderListing listing;
  ListFolderPages(s3, bucket, prefix, options, [&](ListingPage& page) {
    listing.objects.insert(listing.objects.end(), page.objects.begin(), page.objects.end());
    listing.common_prefixes.insert(listing.common_prefixes.end(), page.common_prefixes.begin(),
                                   page.common_prefixes.end());
    // Each page's tree replaces the one before, so the listing keeps the last reply's tree.
    listing.tree = std::move(page.tree);
  });
  return listing;
}

}  // namespace kestrune
