/*
 * Reads a versioned bucket's ListObjectVersions replies. ParseVersionsPage turns one reply into
 * ObjectVersion entries. ListVersionPages requests pages under a prefix with URL-encoded keys,
 * follows the key and version-id markers through s3::PageThrough, and throws ListingError on any
 * failure; ListVersions collects every page. TimeOrder rewrites an S3 time so that string order is
 * time order, and ObjectsAt uses it to rebuild which objects a folder held at a given moment.
 */
#include "catalogue/versions.h"

#include <map>

#include "catalogue/remote_folder.h"
#include "platform/error.h"
#include "platform/text.h"
#include "platform/xml.h"
#include "s3/paging.h"
#include "s3/reply_rules.h"

namespace kestrune {

namespace {

// A bucket of thousands of installations, each with a few backups of a
// few hundred pieces, in pages of a thousand versions.
constexpr int kMaxPages = 100000;

uint64_t SizeText(const std::string& raw) {
  std::string digits = text::Trim(raw);
  // At most 19 digits always fits in 64 bits, so stoull cannot throw. Anything else, including a
  // missing Size, reads as 0.
  bool number = !digits.empty() && digits.size() <= 19 &&
                digits.find_first_not_of("0123456789") == std::string::npos;
  return number ? std::stoull(digits) : 0;
}

}  // namespace

VersionsPage ParseVersionsPage(const std::string& raw_body) {
  bool replaced = false;
  // Forbidden characters are swapped out before loading, since the XML loader would otherwise
  // reject the whole reply; `replaced` later marks the affected keys.
  std::string body = ReplaceForbiddenXmlCharacters(raw_body, replaced);
  XmlDocument doc = XmlDocument::LoadString(body);
  XmlNode root = doc.Root();
  if (root.LocalName() != "ListVersionsResult")
    throw Error("the reply is " + root.LocalName() + ", not ListVersionsResult");
  std::string ns = root.NamespaceUri();
  VersionsPage page;
  bool url = false;
  for (const XmlNode& node : root.Children()) {
    // Only elements in the root's namespace count, so a same-named element from another namespace
    // is ignored.
    if (!node.IsElement() || node.NamespaceUri() != ns) continue;
    std::string name = node.LocalName();
    // EncodingType may come after the versions, so decoding waits until every entry is read.
    if (name == "EncodingType") url = text::Trim(node.Text()) == "url";
    if (name == "IsTruncated") page.truncated = text::Trim(node.Text()) == "true";
    if (name == "NextKeyMarker") page.next_key_marker = node.Text();
    if (name == "NextVersionIdMarker") page.next_version_marker = node.Text();
    if (name != "Version" && name != "DeleteMarker") continue;
    ObjectVersion v;
    v.delete_marker = name == "DeleteMarker";
    for (const XmlNode& field : node.Children()) {
      if (!field.IsElement() || field.NamespaceUri() != ns) continue;
      std::string f = field.LocalName();
      if (f == "Key") v.object.key = field.Text();
      if (f == "VersionId") v.object.version_id = text::Trim(field.Text());
      if (f == "IsLatest") v.latest = text::Trim(field.Text()) == "true";
      if (f == "LastModified") v.object.last_modified = text::Trim(field.Text());
      if (f == "ETag") v.object.etag = s3::UnquotedETag(field.Text());
      if (f == "Size") v.object.size = SizeText(field.Text());
    }
    page.versions.push_back(std::move(v));
  }
  for (ObjectVersion& v : page.versions) {
    // A key written with characters XML forbids is shown, never deleted.
    if (replaced) v.object.exact = !PutBackControls(v.object.key);
    // Controls are put back before URL decoding, and only the key marker is decoded; the
    // version-id marker stays as sent.
    if (url) v.object.key = DecodeUrlKey(v.object.key);
  }
  if (url) page.next_key_marker = DecodeUrlKey(page.next_key_marker);
  return page;
}

std::vector<ObjectVersion> ListVersions(TS3Storage& s3, const std::string& bucket,
                                        const std::string& prefix) {
  std::vector<ObjectVersion> all;
  ListVersionPages(s3, bucket, prefix, [&](VersionsPage& page) {
    for (ObjectVersion& v : page.versions) all.push_back(std::move(v));
  });
  return all;
}

void ListVersionPages(TS3Storage& s3, const std::string& bucket, const std::string& prefix,
                      const std::function<void(VersionsPage&)>& take) {
  // The key marker, then the version id marker.
  using Markers = std::pair<std::string, std::string>;
  s3::PagingEnd end = s3::PageThrough<Markers>(kMaxPages, [&](const Markers& markers) {
    TS3Storage::Query query = {{"versions", ""}, {"prefix", prefix}, {"encoding-type", "url"}};
    // The first request carries no markers; later ones carry those the previous page gave.
    if (!markers.first.empty()) query.push_back({"key-marker", markers.first});
    if (!markers.second.empty()) query.push_back({"version-id-marker", markers.second});
    std::string body;
    if (!s3.Request("GET", bucket, "", query, {}, "", &body)) {
      // The status code is kept so callers can tell a refusal of the versions listing from other
      // failures.
      throw ListingError("The versions of " + prefix + " cannot be listed: " + s3.FailureText(),
                         prefix, s3.FailureText(), s3.LastStatusCode());
    }
    VersionsPage page;
    try {
      page = ParseVersionsPage(body);
    } catch (const Error& e) {
      throw ListingError("The versions of " + prefix + " do not read: " + e.what(), prefix,
                         std::string("the reply is no listing of versions: ") + e.what());
    }
    // A version id marker alone cannot say where to go on.
    Markers next = page.next_key_marker.empty()
                       ? Markers{}
                       : Markers{page.next_key_marker, page.next_version_marker};
    // The turn is built before `take` runs, so `take` may move the versions out of the page.
    s3::PageTurn<Markers> turn{true, page.truncated, std::move(next)};
    take(page);
    return turn;
  });
  if (end == s3::PagingEnd::kStuck) {
    throw ListingError("The versions of " + prefix + " are truncated without a way to go on",
                       prefix, s3::PagingProblem(end));
  }
  if (end == s3::PagingEnd::kEndless) {
    throw ListingError("The versions of " + prefix + " do not end", prefix, s3::PagingProblem(end));
  }
}

std::string TimeOrder(const std::string& s3_time) {
  // "2026-12-13T10:20:30", then the fraction's digits, to nanoseconds.
  std::string seconds = s3_time.substr(0, 19);
  std::string fraction;
  // The fraction is read only when a dot follows the seconds. "…10:20:30.5Z" gives "500000000",
  // and "…10:20:30Z" gives "000000000".
  if (s3_time.size() > 20 && s3_time[19] == '.') {
    for (size_t i = 20; i < s3_time.size() && s3_time[i] >= '0' && s3_time[i] <= '9'; ++i)
      fraction += s3_time[i];
  }
  fraction.resize(9, '0');
  return seconds + "." + fraction.substr(0, 9);
}

std::vector<ListedObject> ObjectsAt(const std::vector<ObjectVersion>& versions,
                                    const std::string& at) {
  std::string until = TimeOrder(at);
  std::map<std::string, std::pair<std::string, const ObjectVersion*>> newest;
  for (const ObjectVersion& v : versions) {
    std::string when = TimeOrder(v.object.last_modified);
    // Entries later than `at` are ignored. For each key, the latest remaining entry wins.
    if (when > until) continue;
    auto& held = newest[v.object.key];
    // Of two at the same instant, the one listed first is the newer.
    if (held.second == nullptr || when > held.first) held = {when, &v};
  }
  std::vector<ListedObject> objects;
  for (const auto& [key, held] : newest) {
    // A key whose latest entry at that time is a delete marker did not exist then, so it is left
    // out. The result is in key order.
    if (!held.second->delete_marker) objects.push_back(held.second->object);
  }
  return objects;
}

}  // namespace kestrune
