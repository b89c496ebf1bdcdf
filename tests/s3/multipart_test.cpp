// The multipart replies as services write them, and the calls' exact bytes
// where a real peer cannot show a fault: a CompleteMultipartUpload that
// answers 200, keeps the connection alive with whitespace, then says
// <Error>.
#include "s3/multipart.h"

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/text.h"
#include "support/scripted_server.h"

namespace kestrune {
namespace {

// ParseUploadId yields an id only from an InitiateMultipartUploadResult, and characters such as ~,
// _, . and - pass unchanged.
TEST(MultipartReplies, UploadIdOfAnInitiateResultOnly) {
  EXPECT_EQ(s3::ParseUploadId(
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InitiateMultipartUploadResult "
                "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>b</Bucket><Key>k</"
                "Key><UploadId>2~Zx9_abc.def-1</UploadId></InitiateMultipartUploadResult>"),
            "2~Zx9_abc.def-1");
  // Each of these yields no id: an empty reply, an error document, an empty UploadId, and ids
  // holding a space or, through the &#10; character reference, a line break.
  for (const char* bad :
       {"", "<Error><Code>AccessDenied</Code></Error>",
        "<InitiateMultipartUploadResult><UploadId></UploadId></InitiateMultipartUploadResult>",
        // It goes into a query and into a line of the record: no spaces or line breaks.
        "<InitiateMultipartUploadResult><UploadId>a b</UploadId></InitiateMultipartUploadResult>",
        "<InitiateMultipartUploadResult><UploadId>a&#10;part 9 x</UploadId>"
        "</InitiateMultipartUploadResult>"}) {
    EXPECT_FALSE(s3::ParseUploadId(bad).has_value()) << bad;
  }
}

// CompleteReplyError gives an empty string for a result document and the error's Code for an Error
// document, even after leading whitespace. It gives "unreadable" for a reply of blanks only or XML
// that breaks off.
TEST(MultipartReplies, ACompleteReplyOf200MayStillBeAnError) {
  struct Case {
    std::string reply, error;
  } cases[] = {
      {"<?xml version=\"1.0\"?><CompleteMultipartUploadResult><ETag>\"x-3\"</ETag>"
       "</CompleteMultipartUploadResult>",
       ""},
      // Whitespace first, sent to keep the connection alive while it works.
      {"\n \n \n<?xml version=\"1.0\"?><Error><Code>InternalError</Code><Message>We "
       "encountered an internal error.</Message></Error>",
       "InternalError"},
      {"   <Error><Code>InvalidPart</Code></Error>", "InvalidPart"},
      {"      ", "unreadable"},
      {"<CompleteMultipartUploadResult><Location>", "unreadable"},
  };
  for (const Case& c : cases) EXPECT_EQ(s3::CompleteReplyError(c.reply), c.error) << c.reply;
  // CompleteRequestBody lists the parts in the order given and puts quotes around each ETag; the
  // third field, the size, is not written.
  EXPECT_EQ(s3::CompleteRequestBody({{1, "aa", 5}, {2, "bb", 3}}),
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"aa\"</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>\"bb\"</ETag></Part></CompleteMultipartUpload>");
}

// A listing that says "truncated" but whose next page starts where the last
// did is no whole listing: taken as whole, a chunk or an upload would be
// missed. The page is asked for once more, then the listing fails, named.
TEST(MultipartReplies, AListingWhoseMarkerDoesNotMoveFails) {
  // Wraps a page in a minimal 200 reply whose Content-Length is exact, so the client reads exactly
  // the body's bytes.
  auto page = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string uploads =
      "<ListMultipartUploadsResult><IsTruncated>true</IsTruncated><NextKeyMarker>ABCDE/k"
      "</NextKeyMarker><NextUploadIdMarker>2~a</NextUploadIdMarker><Upload><Key>ABCDE/k</Key>"
      "<UploadId>2~a</UploadId></Upload></ListMultipartUploadsResult>";
  const std::string parts =
      "<ListPartsResult><IsTruncated>true</IsTruncated><NextPartNumberMarker>1"
      "</NextPartNumberMarker><Part><PartNumber>1</PartNumber><ETag>\"aa\"</ETag><Size>5</Size>"
      "</Part></ListPartsResult>";
  for (const std::string& body : {uploads, parts}) {
    // The second argument lets one script serve two requests. Both the first request and the one
    // further try get the same page, whose marker is the one just asked with.
    testing::ScriptedServer server({testing::ReadRequest(), testing::Send(page(body))}, 2);
    TS3Storage s3("id", "secret", "127.0.0.1:" + std::to_string(server.port()),
                  [] { return LocalTime{}; });
    s3::Answer answer;
    if (body == uploads) {
      std::vector<s3::OpenUpload> open;
      answer = s3::ListOpenUploads(s3, "b", "ABCDE/", open);
    } else {
      std::vector<s3::UploadedPart> chunks;
      answer = s3::ListUploadedParts(s3, "b", "ABCDE/k", "2~a", chunks);
    }
    // Both listings end as kFailed, and the failure text names the reason instead of returning a
    // partial list.
    EXPECT_EQ(answer, s3::Answer::kFailed) << body;
    EXPECT_TRUE(text::Contains(s3.FailureText(), "truncated without a way to go on"))
        << s3.FailureText();
    std::string sent = server.Received();
    // The second request carried the marker from the first page: the upload-id marker for uploads,
    // the part-number marker for parts.
    EXPECT_TRUE(
        text::Contains(sent, body == uploads ? "upload-id-marker=2~a" : "part-number-marker=1"))
        << sent;
  }
}

TEST(MultipartReplies, ListsOfChunksAndOfOpenUploadsPageOn) {
  // The first ETag arrives entity-encoded with &quot; and the second with literal quotes; both
  // must come out without quotes.
  s3::PartsPage parts = s3::ParseListParts(
      "<ListPartsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><IsTruncated>true"
      "</IsTruncated><NextPartNumberMarker>2</NextPartNumberMarker><Part><PartNumber>1"
      "</PartNumber><ETag>&quot;0cc175b9c0f1b6a831c399e269772661&quot;</ETag><Size>5242880</Size>"
      "</Part><Part><PartNumber>2</PartNumber><ETag>\"92eb5ffee6ae2fec3ad71c777531578f\"</ETag>"
      "<Size>7</Size></Part><Part><PartNumber>0</PartNumber><ETag>\"x\"</ETag></Part>"
      "</ListPartsResult>");
  EXPECT_TRUE(parts.truncated);
  // The next marker is read as a number, 2 here, for the next page's part-number-marker.
  EXPECT_EQ(parts.next_marker, 2);
  ASSERT_EQ(parts.parts.size(), 2u) << "a chunk numbered 0 is no chunk";
  EXPECT_EQ(parts.parts[0].etag, "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(parts.parts[0].size, 5242880u);
  EXPECT_EQ(parts.parts[1].number, 2);

  s3::UploadsPage uploads = s3::ParseListUploads(
      "<ListMultipartUploadsResult><IsTruncated>false</IsTruncated><Upload><Key>ABCDE/"
      "QX7BACKUP-00001_001.LZX</Key><UploadId>2~a</UploadId><Initiated>2026-12-13T10:00:00.000Z"
      "</Initiated></Upload><Upload><Key>ABCDE/other</Key><UploadId>2~b</UploadId><Initiated>"
      "soon</Initiated></Upload></ListMultipartUploadsResult>");
  EXPECT_FALSE(uploads.truncated);
  ASSERT_EQ(uploads.uploads.size(), 2u);
  // Initiated is read as Unix seconds from the ISO text, with the milliseconds dropped.
  EXPECT_EQ(uploads.uploads[0].initiated, 1797156000);
  EXPECT_EQ(uploads.uploads[1].initiated, 0) << "an unreadable date is no date";

  // A document with the wrong root, or text that is not XML, throws Error and never returns an
  // empty page.
  EXPECT_THROW(s3::ParseListParts("<ListBucketResult/>"), Error);
  EXPECT_THROW(s3::ParseListUploads("not xml"), Error);
}

TEST(MultipartCalls, ACompletionThatFailsInsideA200IsAskedAgain) {
  // A 200 with no Content-Length and Connection: close, so the body runs until the connection
  // closes. The whitespace comes first, then the Error document.
  const std::string keep_alive_then_error =
      "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nConnection: close\r\n\r\n"
      "\n \n \n<Error><Code>InternalError</Code><Message>retry</Message></Error>";
  const std::string result =
      "<CompleteMultipartUploadResult><Key>k</Key></CompleteMultipartUploadResult>";
  // Two scripted connections: the first gets the error inside a 200, the second a real result with
  // a length.
  testing::ScriptedServer server(std::vector<std::vector<testing::Step>>{
      {testing::ReadRequest(), testing::Send(keep_alive_then_error)},
      {testing::ReadRequest(),
       testing::Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(result.size()) +
                     "\r\n\r\n" + result)}});
  TS3Storage s3("id", "secret", "127.0.0.1:" + std::to_string(server.port()),
                [] { return LocalTime{}; });
  S3Options options;
  // One retry allows exactly one more POST after the error found in the 200's body.
  options.retries = 1;
  s3.SetOptions(options);
  EXPECT_TRUE(s3::CompleteUpload(s3, "b", "ABCDE/QX7BACKUP-00001_001.LZX", "2~id",
                                 {{1, "aa", 5}, {2, "bb", 3}}));
  std::string sent = server.Received();
  // The completion goes out as an HTTP/1.0 POST to the key, with the uploadId in the query.
  EXPECT_TRUE(text::Contains(sent, "POST /b/ABCDE/QX7BACKUP-00001_001.LZX?uploadId=2~id HTTP/1.0"))
      << sent;
  // Counts POST request lines in all the bytes the server received: a second one must exist and no
  // third.
  size_t first = sent.find("POST "), second = sent.find("POST ", first + 1);
  EXPECT_NE(second, std::string::npos) << "asked twice";
  EXPECT_EQ(sent.find("POST ", second + 1), std::string::npos) << "and no more";
  // The retried body is built from the same part list, so part 2 and its ETag appear again after
  // the second POST.
  EXPECT_TRUE(text::Contains(sent.substr(second), "<Part><PartNumber>2</PartNumber><ETag>\"bb\""))
      << "the same chunks the second time";

  // Without retries the error inside the 200 is the failure, named.
  testing::ScriptedServer once({testing::ReadRequest(), testing::Send(keep_alive_then_error)});
  // A client with default options meets a server scripted for one exchange. The completion returns
  // false, and the error Code from the body shows in FailureText.
  TS3Storage s3b("id", "secret", "127.0.0.1:" + std::to_string(once.port()),
                 [] { return LocalTime{}; });
  EXPECT_FALSE(s3::CompleteUpload(s3b, "b", "k", "2~id", {{1, "aa", 5}}));
  EXPECT_TRUE(text::Contains(s3b.FailureText(), "InternalError")) << s3b.FailureText();
}

// A service that answers a completion only once the object is joined may
// take longer than the time-out before its status line; any other request
// that keeps its status line back that long has failed.
TEST(MultipartCalls, ACompletionMayTakeLongerThanTheTimeoutToAnswer) {
  const std::string result =
      "<CompleteMultipartUploadResult><Key>k</Key></CompleteMultipartUploadResult>";
  // The pause comes before the status line, and it is longer than the time-out set below.
  const std::vector<testing::Step> late = {
      testing::ReadRequest(), testing::Pause(900),
      testing::Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(result.size()) +
                    "\r\n\r\n" + result)};
  // The same late script is played once for a completion, which must succeed, and once for a plain
  // POST that starts an upload, which must fail.
  for (bool completion : {true, false}) {
    testing::ScriptedServer server(late);
    TS3Storage s3("id", "secret", "127.0.0.1:" + std::to_string(server.port()),
                  [] { return LocalTime{}; });
    s3.SetTimeout(300);
    bool done = completion ? s3::CompleteUpload(s3, "b", "k", "2~id", {{1, "aa", 5}})
                           : s3.Request("POST", "b", "k", {{"uploads", ""}}, {}, "", nullptr);
    EXPECT_EQ(done, completion) << s3.FailureText();
    server.Received();
  }
}

}  // namespace
}  // namespace kestrune
