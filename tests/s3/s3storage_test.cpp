/*
 * Exercises the S3 client against an S3Peer that all tests of the fixture share. The client
 * uploads, downloads, lists and deletes, and each result is checked against the peer's own store.
 * Scripted servers and a fault proxy check the exact bytes sent, refusals and clock skew, and what
 * happens when a reply is late, cut or too big. Fixture clients read the local clock, shifted by a
 * number of minutes; the other clients use a fixed LocalTime.
 */
#include "s3/s3storage.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "s3/signing.h"
#include "support/fault_proxy.h"
#include "support/s3_peer.h"
#include "support/scripted_server.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using testing::S3Peer;

constexpr char kBucket[] = "custovel-varomel";

class S3StorageTest : public ::testing::Test {
 protected:
  // One peer serves every test of the suite, and each test keeps to its own key prefix, such as
  // LISTA/, REFUS/ or EMPTY/.
  static void SetUpTestSuite() { peer_ = new S3Peer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  // The clock lambda shifts the current local time by clock_shift_minutes, to act as a machine
  // whose clock differs from the service's.
  TS3Storage Client(const std::string& secret = S3Peer::kSecret, int clock_shift_minutes = 0) {
    return TS3Storage(S3Peer::kAccessKeyId, secret, peer_->host(), [clock_shift_minutes] {
      return AddMinutes(LocalTimeFromUnix(std::time(nullptr)), clock_shift_minutes);
    });
  }
  static S3Peer* peer_;
};
S3Peer* S3StorageTest::peer_ = nullptr;

TEST_F(S3StorageTest, UploadDownloadListAndDeleteReadBackIndependently) {
  TS3Storage s3 = Client();
  std::string big = testing::PseudoRandomBytes(60 << 20, 1);
  MemoryStream big_stream(big);
  std::string dummy(3, 'x');
  // Three bytes are read before the upload, yet all 60 MiB reach the peer, as the byte-for-byte
  // check below shows.
  big_stream.Read(dummy.data(), 3);  // the upload starts from the beginning all the same
  EXPECT_TRUE(s3.PutObject(kBucket, "LISTA/QX7BACKUP-00001_001.LZX", big_stream, true));
  MemoryStream marker("A");
  EXPECT_TRUE(s3.PutObject(kBucket, "LISTA/", marker, true));
  MemoryStream odd("odd");
  // A key with a space, plus, percent and tilde is read back from the peer under its literal name.
  EXPECT_TRUE(s3.PutObject(kBucket, "LISTA/a b+c%~.txt", odd, false));
  MemoryStream other("x");
  EXPECT_TRUE(s3.PutObject(kBucket, "LISTB/x", other, true));
  EXPECT_TRUE(s3.LastResult().empty());

  EXPECT_TRUE(peer_->Get("LISTA/QX7BACKUP-00001_001.LZX") == big) << "60 MiB differ";
  EXPECT_EQ(peer_->Get("LISTA/a b+c%~.txt"), "odd");

  MemoryStream target("kept:");
  // GetObject appends to what the target holds: "kept:" followed by the object's "A".
  EXPECT_TRUE(s3.GetObject(kBucket, "LISTA/", target));
  EXPECT_EQ(target.data(), "kept:A");

  std::string listing = "old";
  // The prefix limits the listing to LISTA/ keys; an empty prefix lists the whole bucket, LISTB/x
  // included.
  EXPECT_TRUE(s3.ListObjects(kBucket, listing, "LISTA/"));
  EXPECT_NE(listing.find("<Key>LISTA/a b+c%~.txt</Key>"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("LISTB/"), std::string::npos);
  EXPECT_TRUE(s3.ListObjects(kBucket, listing, ""));
  EXPECT_NE(listing.find("LISTB/x"), std::string::npos);

  EXPECT_TRUE(s3.DeleteObject(kBucket, "LISTA/a b+c%~.txt"));
  EXPECT_TRUE(s3.DeleteObject(kBucket, "LISTB/x"));
  // Deleting removes only the named keys, and the 60 MiB object is still there exactly once.
  std::vector<std::string> keys = peer_->Keys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "LISTB/x"), 0);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "LISTA/QX7BACKUP-00001_001.LZX"), 1);
}

TEST_F(S3StorageTest, RefusalsAreFailuresWithTheServicesReply) {
  MemoryStream data("data");
  TS3Storage wrong_secret = Client("not-the-secret");
  EXPECT_FALSE(wrong_secret.PutObject(kBucket, "REFUS/x", data, true));
  EXPECT_FALSE(wrong_secret.DeleteObject(kBucket, "REFUS/x"));
  ASSERT_FALSE(wrong_secret.LastResult().empty());
  // The first line of LastResult is the HTTP status text, and the service's error code appears
  // among the joined lines.
  EXPECT_EQ(wrong_secret.LastResult()[0], "Http Result: Forbidden");
  std::string all;
  for (const std::string& l : wrong_secret.LastResult()) all += l;
  EXPECT_NE(all.find("SignatureDoesNotMatch"), std::string::npos) << all;

  // A local clock an hour ahead: refused once, then signed with the
  // service's time, taken from its reply.
  TS3Storage skewed = Client(S3Peer::kSecret, 60);
  std::string listing = "untouched";
  // The client keeps the offset it learned, close to -3600 s, and leaves exactly one note, which
  // TakeNotes hands over.
  EXPECT_TRUE(skewed.ListObjects(kBucket, listing, "REFUS/")) << skewed.FailureText();
  EXPECT_NEAR(skewed.ClockOffsetSeconds(), -3600, 5);
  std::vector<std::string> notes = skewed.TakeNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0],
            "Reloj local desfasado 1 h 00 min (adelantado) respecto del servicio: se firma con la "
            "hora del servicio");

  TS3Storage s3 = Client();
  // A missing bucket and a missing key both fail, and the failed GetObject writes nothing into
  // target.
  EXPECT_FALSE(s3.PutObject("no-such-bucket", "x", data, true));
  MemoryStream target("untouched");
  EXPECT_FALSE(s3.GetObject(kBucket, "REFUS/missing", target));
  EXPECT_EQ(target.data(), "untouched");
  EXPECT_EQ(s3.LastResult()[0], "Http Result: Not Found");
  // Get throws for a key the peer does not hold, which shows the refused PUT stored nothing.
  EXPECT_THROW(peer_->Get("REFUS/x"), std::exception) << "nothing arrived";
}

TEST_F(S3StorageTest, ASignatureOverAnotherDateIsRefused) {
  // The Date header and the date that was signed differ: the service must
  // check the date it is sent, not an empty one.
  TS3Storage s3 = Client();
  // The Date header carries one date while the signature covers a date one minute later, so the
  // mismatch alone causes the 403.
  std::string date = s3.RequestDate();
  std::string other = s3::RequestDate(AddMinutes(LocalTimeFromUnix(std::time(nullptr)), 1));
  THTTPSend http;
  http.Headers.push_back("Date: " + date);
  http.Headers.push_back(s3.BuildAuthorization("GET", "", "", other, "/custovel-varomel"));
  http.PerformRequest("GET", "http://" + peer_->host() + "/custovel-varomel");
  EXPECT_EQ(http.ResultCode, 403);

  // The same request, signed over the date in its header, is accepted with 200 OK.
  THTTPSend good;
  good.Headers.push_back("Date: " + date);
  good.Headers.push_back(s3.BuildAuthorization("GET", "", "", date, "/custovel-varomel"));
  good.PerformRequest("GET", "http://" + peer_->host() + "/custovel-varomel");
  EXPECT_EQ(good.ResultCode, 200);
  EXPECT_EQ(good.ResultString, "OK");
}

// The office's tools may hold two clients (the everyday key and another);
// each signs with its own secret whichever was made last.
TEST_F(S3StorageTest, EachClientSignsWithItsOwnSecret) {
  TS3Storage right = Client();
  TS3Storage wrong = Client("not-the-secret");
  std::string listing;
  EXPECT_TRUE(right.ListObjects(kBucket, listing, "ABCDE/")) << right.FailureText();
  // The second client, made with the wrong secret, gets 403 while the first one succeeds.
  EXPECT_FALSE(wrong.ListObjects(kBucket, listing, "ABCDE/"));
  EXPECT_EQ(wrong.LastStatusCode(), 403) << wrong.FailureText();
}

TEST_F(S3StorageTest, AnEmptyPartIsUploadedLikeAnyOther) {
  TS3Storage s3 = Client();
  MemoryStream empty("");
  EXPECT_TRUE(s3.PutObject(kBucket, "EMPTY/QX7BACKUP-00001_003.LZX", empty, true))
      << s3.LastResult()[0];
  EXPECT_EQ(peer_->Get("EMPTY/QX7BACKUP-00001_003.LZX"), "");

  // On the wire: the content type that was signed, and a length of 0.
  testing::ScriptedServer server(
      {testing::ReadRequest(), testing::Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")});
  TS3Storage pinned("id", "secret", "127.0.0.1:" + std::to_string(server.port()),
                    [] { return LocalTime{}; });
  EXPECT_TRUE(pinned.PutObject(kBucket, "ABCDE/x", empty, true));
  std::string request = server.Received();
  // The content type and a zero Content-Length must appear as adjacent header lines, in this
  // order.
  EXPECT_NE(request.find("\r\nContent-Type: binary/octet-stream\r\nContent-Length: 0\r\n"),
            std::string::npos)
      << request;
}

TEST(S3Storage, AnUploadArrivesOnlyWhenItsWholeBodyWent) {
  std::string body = testing::PseudoRandomBytes(24 << 20, 9);
  struct Case {
    const char* what;
    testing::Fault fault;
    const char* error;
  } cases[] = {
      // Sending is bounded by the time-out like receiving.
      {"a server that stops reading", testing::Fault::StopReading("PUT", ""), "10060"},
      // An answer before the body was read says nothing of the body.
      {"a server that says 200 first",
       testing::Fault::EarlyReply("PUT", "", testing::HttpReply("200 OK", "")), ""},
  };
  for (const Case& c : cases) {
    testing::FaultProxy server(testing::ClosedLoopbackPort(), c.fault);
    TS3Storage s3("id", "secret", server.host(), [] { return LocalTime{}; });
    // The 24 MiB body against a time-out of 1000 lets the stalled server end the send with socket
    // error 10060.
    s3.SetTimeout(1000);
    MemoryStream source(body);
    EXPECT_FALSE(s3.PutObject(kBucket, "ABCDE/QX7BACKUP-00001_001.LZX", source, true)) << c.what;
    // An empty error text matches any LastSocketError, so in the early-reply case the test asks
    // only that the PUT failed.
    EXPECT_NE(s3.LastSocketError().find(c.error), std::string::npos)
        << c.what << ": " << s3.LastSocketError();
    // One hit: with default options the failed upload is not sent again.
    EXPECT_EQ(server.hits(), 1) << c.what;
  }
}

TEST(S3Storage, AServerThatIsDownIsAFailureWithAnEmptyReason) {
  int port;
  { port = testing::ClosedLoopbackPort(); }
  TS3Storage s3("id", "secret", "127.0.0.1:" + std::to_string(port), [] { return LocalTime{}; });
  std::string listing;
  EXPECT_FALSE(s3.ListObjects(kBucket, listing, "ABCDE/"));
  // With nothing listening, the status text after "Http Result: " is empty and no further line
  // follows.
  EXPECT_EQ(s3.LastResult(), std::vector<std::string>{"Http Result: "});
}

// A reply cut after its status line failed on the way, whatever the status
// said: every kind of request is sent again within its retries, and a reply
// over the client's limits is no cut.
TEST(S3Storage, AReplyCutAfterItsStatusLineIsSentAgain) {
  const std::string body = "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>";
  const std::string whole =
      "HTTP/1.1 200 OK\r\nETag: \"5d41402abc4b2a76b9719d911017c592\"\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  struct Case {
    const char* what;
    std::function<bool(TS3Storage&)> call;
  };
  const Case cases[] = {
      {"a listing",
       [](TS3Storage& s3) {
         std::string doc;
         return s3.ListObjects(kBucket, doc, "ABCDE/");
       }},
      {"a PUT",
       [](TS3Storage& s3) {
         MemoryStream hello("hello");
         return s3.PutObject(kBucket, "ABCDE/x", hello, true);
       }},
      {"a POST", [](TS3Storage& s3) {
         return s3.Request("POST", kBucket, "ABCDE/x", {{"uploads", ""}}, {}, "", nullptr);
       }}};
  for (const Case& c : cases) {
    for (const std::string& cut :
         {std::string("HTTP/1.1 200 OK\r\n"), whole.substr(0, whole.size() - 10)}) {
      SCOPED_TRACE(std::string(c.what) + ", cut after " + std::to_string(cut.size()) + " bytes");
      // The first connection gets the cut reply and then a reset; the second gets the whole reply.
      testing::ScriptedServer server(std::vector<std::vector<testing::Step>>{
          {testing::ReadRequest(), testing::Send(cut), testing::Reset()},
          {testing::ReadRequest(), testing::Send(whole)}});
      TS3Storage s3("id", "secret", "127.0.0.1:" + std::to_string(server.port()),
                    [] { return LocalTime{}; });
      S3Options options;
      options.retries = 1;
      s3.SetOptions(options);
      // A waiter that does nothing skips the delay between attempts, so the test does not sleep.
      s3.SetRetryWaiter([](std::chrono::milliseconds) {});
      EXPECT_TRUE(c.call(s3)) << s3.FailureText();
      std::string sent = server.Received();
      // A second HTTP/1.0 request line shows the call was sent again.
      size_t first = sent.find(" HTTP/1.0\r\n");
      EXPECT_NE(sent.find(" HTTP/1.0\r\n", first + 1), std::string::npos) << "sent twice";
    }
  }
  // A reply whose head goes past the client's limits is refused, not retried.
  testing::ScriptedServer huge(
      {testing::ReadRequest(), testing::Send("HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'x'))});
  TS3Storage s3("id", "secret", "127.0.0.1:" + std::to_string(huge.port()),
                [] { return LocalTime{}; });
  S3Options options;
  options.retries = 1;
  s3.SetOptions(options);
  std::string doc;
  EXPECT_FALSE(s3.ListObjects(kBucket, doc, "ABCDE/"));
  EXPECT_TRUE(text::Contains(s3.LastSocketError(), "10055")) << s3.LastSocketError();
}

}  // namespace
}  // namespace kestrune
