/*
 * Checks ListFolder against a scripted HTTP server. A listing spread over truncated pages must be
 * read to its end, with each follow-up request carrying a marker. A refused or truncated-but-empty
 * listing must raise Error. Each inner step list reads one request and sends one canned reply, and
 * Received() hands back the raw requests for matching.
 */
#include "catalogue/remote_folder.h"

#include <gtest/gtest.h>

#include "catalogue/listing_documents.h"
#include "platform/error.h"
#include "s3/s3storage.h"
#include "support/scripted_server.h"

namespace kestrune {
namespace {

using testing::ReadRequest;
using testing::ScriptedServer;
using testing::Send;

// Sets Content-Length from the body's size, so the client reads exactly the body and no more.
std::string Reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The first page is truncated with no NextMarker, so the next marker comes from its last key,
// "ABCDE/a". The second page gives a NextMarker, which is then used instead of its last key. The
// third page ends the listing.
TEST(RemoteFolder, ATruncatedListingIsFollowedToItsEnd) {
  ScriptedServer server(std::vector<std::vector<testing::Step>>{
      {ReadRequest(),
       Send(Reply(Listing(kRealNs, {"ABCDE/", "ABCDE/a"}, "<IsTruncated>true</IsTruncated>")))},
      {ReadRequest(),
       Send(Reply(Listing(kRealNs, {"ABCDE/b"},
                          "<IsTruncated>true</IsTruncated><NextMarker>ABCDE/b c</NextMarker>")))},
      {ReadRequest(),
       Send(Reply(Listing(kRealNs, {"ABCDE/d"}, "<IsTruncated>false</IsTruncated>")))}});
  TS3Storage s3("id", "secret", "127.0.0.1:" + std::to_string(server.port()),
                [] { return LocalTime{}; });
  FolderListing listing = ListFolder(s3, "custovel-varomel", "ABCDE/");
  std::vector<std::string> keys;
  for (const ListedObject& o : listing.objects) keys.push_back(o.key);
  // Keys are concatenated in page order, including the folder's own key, "ABCDE/".
  EXPECT_EQ(keys, (std::vector<std::string>{"ABCDE/", "ABCDE/a", "ABCDE/b", "ABCDE/d"}));
  std::string requests = server.Received();
  // The slash of the prefix is percent-encoded as %2F in the query.
  EXPECT_NE(requests.find("GET /custovel-varomel?prefix=ABCDE%2F HTTP/1.0"), std::string::npos);
  EXPECT_NE(requests.find("GET /custovel-varomel?prefix=ABCDE%2F&marker=ABCDE%2Fa HTTP/1.0"),
            std::string::npos);
  // The NextMarker's space goes out as %20, which shows the marker came from the page and not from
  // the last key.
  EXPECT_NE(requests.find("GET /custovel-varomel?prefix=ABCDE%2F&marker=ABCDE%2Fb%20c HTTP/1.0"),
            std::string::npos);
}

TEST(RemoteFolder, FailedOrEndlessListingsAreErrors) {
  std::string denied = "<Error><Code>AccessDenied</Code></Error>";
  ScriptedServer refused(
      {ReadRequest(), Send("HTTP/1.1 403 Forbidden\r\nContent-Length: " +
                           std::to_string(denied.size()) + "\r\n\r\n" + denied)});
  TS3Storage s3("id", "secret", "127.0.0.1:" + std::to_string(refused.port()),
                [] { return LocalTime{}; });
  try {
    ListFolder(s3, "custovel-varomel", "ABCDE/");
    FAIL() << "no error";
  } catch (const Error& e) {
    // The error text carries the HTTP reason phrase of the 403 reply.
    EXPECT_NE(std::string(e.what()).find("Forbidden"), std::string::npos) << e.what();
  }
  // Truncated, yet with nothing to go on from.
  ScriptedServer stuck(
      {ReadRequest(), Send(Reply(Listing(kRealNs, {}, "<IsTruncated>true</IsTruncated>")))});
  TS3Storage s3b("id", "secret", "127.0.0.1:" + std::to_string(stuck.port()),
                 [] { return LocalTime{}; });
  // Neither a key nor a NextMarker gives a marker to resume from, so the listing must end in
  // Error.
  EXPECT_THROW(ListFolder(s3b, "custovel-varomel", "ABCDE/"), Error);
}

}  // namespace
}  // namespace kestrune
