/*
 * Builds and reads the S3 multipart-upload exchange on top of TS3Storage: starting an upload,
 * sending chunks and keeping their ETags, completing with the list of parts, listing parts or open
 * uploads page by page, and aborting. Reply bodies are parsed as XML, with elements matched by
 * local name so namespaces do not matter. Parsers throw or return nothing when a reply has an
 * unexpected shape. The request functions turn failures into Answer values and record reply
 * problems on the storage object through FailInReply or FailLocally. The listings page through
 * markers with PageThrough and fold how paging ended into one Answer with PagingAnswer.
 */
#include "s3/multipart.h"

#include "platform/error.h"
#include "platform/text.h"
#include "platform/xml.h"
#include "s3/paging.h"
#include "s3/reply_rules.h"

namespace kestrune::s3 {

namespace {

// The replies name no more than a few thousand elements; a reply that is
// no document at all throws from the parser.
XmlDocument Parse(const std::string& xml) {
  // Trimmed first, because whitespace before an XML declaration makes the parse fail.
  return XmlDocument::LoadString(text::Trim(xml));
}

// Returns the first element child with that local name, in any namespace; text and comments are
// skipped.
std::optional<XmlNode> Child(const XmlNode& node, const std::string& name) {
  for (const XmlNode& child : node.Children()) {
    if (child.IsElement() && child.LocalName() == name) return child;
  }
  return std::nullopt;
}

// A missing child and an empty child both give "".
std::string ChildText(const XmlNode& node, const std::string& name) {
  std::optional<XmlNode> child = Child(node, name);
  return child ? child->Text() : "";
}

// Empty, non-digit or longer-than-19-digit values give 0. Nineteen digits always fit in uint64_t,
// so stoull cannot overflow. Examples: " 42 " gives 42; "-1" and "1e3" give 0.
uint64_t Number(const std::string& value) {
  std::string v = text::Trim(value);
  if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  return std::stoull(v);
}

Answer AnswerOf(TS3Storage& s3) {
  // Only a 404 whose failure text names NoSuchUpload counts as a missing upload.
  if (s3.LastStatusCode() == 404 && text::Contains(s3.FailureText(), "NoSuchUpload"))
    return Answer::kNoSuchUpload;
  // 501 and 405 mean the service does not support the request.
  if (s3.LastStatusCode() == 501 || s3.LastStatusCode() == 405) return Answer::kUnsupported;
  return Answer::kFailed;
}

// A bucket's open uploads, a thousand a page.
constexpr int kMaxUploadPages = 100000;

// `failed`: the answer to the request that could not be had.
Answer PagingAnswer(TS3Storage& s3, PagingEnd end, Answer failed) {
  // A whole listing is done, and a failed request gives that request's answer. Any other ending is
  // recorded as a local failure with its problem text.
  if (end == PagingEnd::kWhole) return Answer::kDone;
  if (end == PagingEnd::kFailed) return failed;
  s3.FailLocally(std::string("the listing is no listing: ") + PagingProblem(end));
  return Answer::kFailed;
}

}  // namespace

std::optional<std::string> ParseUploadId(const std::string& xml) {
  try {
    XmlDocument doc = Parse(xml);
    XmlNode root = doc.Root();
    // The root is matched by local name, so a namespaced reply is accepted.
    if (root.LocalName() != "InitiateMultipartUploadResult") return std::nullopt;
    std::string id = text::Trim(ChildText(root, "UploadId"));
    // The id goes into queries and into a line of the upload's record.
    bool printable = !id.empty() && id.size() <= 1024;
    // The id must be 1 to 1024 printable ASCII characters with no spaces; an id with a space or a
    // control character gives nothing.
    for (char c : id) printable = printable && c > ' ' && c < 0x7f;
    if (!printable) return std::nullopt;
    return id;
  } catch (const std::exception&) {
    // An unparseable reply gives nothing, the same as a reply of the wrong shape.
    return std::nullopt;
  }
}

std::string CompleteRequestBody(const std::vector<UploadedPart>& parts) {
  // Parts are written in the order given, each ETag put back between quotes; the body has no XML
  // declaration.
  std::string body = "<CompleteMultipartUpload>";
  for (const UploadedPart& part : parts) {
    body += "<Part><PartNumber>" + std::to_string(part.number) + "</PartNumber><ETag>\"" +
            part.etag + "\"</ETag></Part>";
  }
  return body + "</CompleteMultipartUpload>";
}

std::string CompleteReplyError(const std::string& xml) {
  try {
    XmlDocument doc = Parse(xml);
    XmlNode root = doc.Root();
    // An empty result means success. An Error document gives its Code, or "Error" when the code is
    // empty; anything else, including an unparseable body, gives "unreadable".
    if (root.LocalName() == "CompleteMultipartUploadResult") return "";
    if (root.LocalName() == "Error") {
      std::string code = text::Trim(ChildText(root, "Code"));
      return code.empty() ? "Error" : code;
    }
  } catch (const std::exception&) {
  }
  return "unreadable";
}

PartsPage ParseListParts(const std::string& xml) {
  XmlDocument doc = Parse(xml);
  XmlNode root = doc.Root();
  if (root.LocalName() != "ListPartsResult") throw Error("Not a ListPartsResult document");
  PartsPage page;
  page.truncated = text::Trim(ChildText(root, "IsTruncated")) == "true";
  page.next_marker =
      static_cast<int>(std::min<uint64_t>(Number(ChildText(root, "NextPartNumberMarker")), 10000));
  for (const XmlNode& child : root.Children()) {
    if (!child.IsElement() || child.LocalName() != "Part") continue;
    UploadedPart part;
    part.number =
        static_cast<int>(std::min<uint64_t>(Number(ChildText(child, "PartNumber")), 10001));
    part.etag = UnquotedETag(ChildText(child, "ETag"));
    // An unreadable size becomes 0.
    part.size = Number(ChildText(child, "Size"));
    if (part.number >= 1 && part.number <= 10000) page.parts.push_back(part);
  }
  return page;
}

UploadsPage ParseListUploads(const std::string& xml) {
  XmlDocument doc = Parse(xml);
  XmlNode root = doc.Root();
  if (root.LocalName() != "ListMultipartUploadsResult")
    throw Error("Not a ListMultipartUploadsResult document");
  UploadsPage page;
  page.truncated = text::Trim(ChildText(root, "IsTruncated")) == "true";
  // The markers are kept as sent, untrimmed, for the next page's query.
  page.next_key = ChildText(root, "NextKeyMarker");
  page.next_upload_id = ChildText(root, "NextUploadIdMarker");
  for (const XmlNode& child : root.Children()) {
    if (!child.IsElement() || child.LocalName() != "Upload") continue;
    OpenUpload upload;
    upload.key = ChildText(child, "Key");
    upload.upload_id = text::Trim(ChildText(child, "UploadId"));
    // An Initiated time that cannot be parsed becomes 0.
    upload.initiated = ParseIsoTime(ChildText(child, "Initiated")).value_or(0);
    // Entries without a key or an upload id are dropped.
    if (!upload.key.empty() && !upload.upload_id.empty()) page.uploads.push_back(upload);
  }
  return page;
}

std::optional<std::string> CreateUpload(TS3Storage& s3, const std::string& bucket,
                                        const std::string& key,
                                        const TS3Storage::Headers& headers) {
  std::string reply;
  if (!s3.Request("POST", bucket, key, {{"uploads", ""}}, headers, "", &reply)) return std::nullopt;
  std::optional<std::string> id = ParseUploadId(reply);
  if (!id) {
    // The bad reply is recorded on s3 and nothing is returned.
    s3.FailInReply("OK", "not an InitiateMultipartUploadResult with an UploadId");
  }
  return id;
}

std::optional<std::string> UploadChunk(TS3Storage& s3, const std::string& bucket,
                                       const std::string& key, const std::string& upload_id,
                                       int number, TransferStream& chunk) {
  TS3Storage::Query query = {{"partNumber", std::to_string(number)}, {"uploadId", upload_id}};
  if (!s3.PutObjectPart(bucket, key, query, chunk)) return std::nullopt;
  // Header names are matched case-insensitively, and the first ETag with a non-empty value wins.
  for (size_t i = 1; i < s3.LastHeaders().size(); ++i) {
    const std::string& line = s3.LastHeaders()[i];
    if (text::StartsWith(text::ToLowerAscii(line), "etag:")) {
      // The text after "etag:" is passed to UnquotedETag.
      std::string etag = UnquotedETag(line.substr(5));
      if (!etag.empty()) return etag;
    }
  }
  // Without it the chunk cannot be named when the object is completed.
  s3.FailInReply("OK", "no ETag in the reply to a chunk");
  return std::nullopt;
}

bool CompleteUpload(TS3Storage& s3, const std::string& bucket, const std::string& key,
                    const std::string& upload_id, const std::vector<UploadedPart>& parts) {
  std::string body = CompleteRequestBody(parts);
  // Only 200 replies whose body is an Error or unreadable are retried here.
  for (int attempt = 0;; ++attempt) {
    std::string reply;
    if (!s3.Request("POST", bucket, key, {{"uploadId", upload_id}}, {}, body, &reply, {200},
                    kCompletionHeaderWaitMs)) {
      // A reply cut after the service completed it: the upload is gone
      // because the object is made; the listing then confirms its size.
      return attempt > 0 && AnswerOf(s3) == Answer::kNoSuchUpload;
    }
    std::string error = CompleteReplyError(reply);
    if (error.empty()) return true;
    s3.FailInReply("OK (" + error + ")", text::Trim(reply).substr(0, 2000));
    // Stops after s3.Retries() repeats (Retries 2 allows three requests) or on a code IsTransient
    // rejects. An unreadable body is always retried until the limit.
    if (attempt >= s3.Retries() || (error != "unreadable" && !IsTransient(500, error, 0)))
      return false;
  }
}

Answer ListUploadedParts(TS3Storage& s3, const std::string& bucket, const std::string& key,
                         const std::string& upload_id, std::vector<UploadedPart>& parts) {
  // Cleared so nothing from an earlier call mixes with this listing.
  parts.clear();
  Answer failed = Answer::kFailed;
  // 10,000 parts at the most, a thousand a page.
  PagingEnd end = PageThrough<int>(10000, [&](int marker) {
    TS3Storage::Query query = {{"uploadId", upload_id}};
    // The first page carries no part-number marker.
    if (marker > 0) query.push_back({"part-number-marker", std::to_string(marker)});
    std::string reply;
    if (!s3.Request("GET", bucket, key, query, {}, "", &reply)) {
      // Keeps the failed request's answer for PagingAnswer to return.
      failed = AnswerOf(s3);
      return PageTurn<int>{};
    }
    PartsPage page;
    try {
      page = ParseListParts(reply);
    } catch (const std::exception& e) {
      s3.FailInReply("OK", e.what());
      // A default PageTurn is returned, as when the request itself fails; the reason was recorded
      // on s3.
      return PageTurn<int>{};
    }
    parts.insert(parts.end(), page.parts.begin(), page.parts.end());
    return PageTurn<int>{true, page.truncated, page.next_marker};
  });
  return PagingAnswer(s3, end, failed);
}

Answer ListOpenUploads(TS3Storage& s3, const std::string& bucket, const std::string& prefix,
                       std::vector<OpenUpload>& uploads) {
  uploads.clear();
  Answer failed = Answer::kFailed;
  // The key marker, then the upload id marker.
  using Markers = std::pair<std::string, std::string>;
  PagingEnd end = PageThrough<Markers>(kMaxUploadPages, [&](const Markers& markers) {
    TS3Storage::Query query = {{"uploads", ""}};
    if (!prefix.empty()) query.push_back({"prefix", prefix});
    // Empty markers are left out, so the first page carries neither.
    if (!markers.first.empty()) query.push_back({"key-marker", markers.first});
    if (!markers.second.empty()) query.push_back({"upload-id-marker", markers.second});
    std::string reply;
    // An empty key makes this a bucket-level request.
    if (!s3.Request("GET", bucket, "", query, {}, "", &reply)) {
      failed = AnswerOf(s3);
      return PageTurn<Markers>{};
    }
    UploadsPage page;
    try {
      page = ParseListUploads(reply);
    } catch (const std::exception& e) {
      s3.FailInReply("OK", e.what());
      return PageTurn<Markers>{};
    }
    uploads.insert(uploads.end(), page.uploads.begin(), page.uploads.end());
    return PageTurn<Markers>{true, page.truncated, Markers{page.next_key, page.next_upload_id}};
  });
  return PagingAnswer(s3, end, failed);
}

Answer AbortUpload(TS3Storage& s3, const std::string& bucket, const std::string& key,
                   const std::string& upload_id) {
  // Both 204 and 200 count as success.
  if (s3.Request("DELETE", bucket, key, {{"uploadId", upload_id}}, {}, "", nullptr, {204, 200}))
    return Answer::kDone;
  Answer answer = AnswerOf(s3);
  // An upload the service no longer knows is already gone, so that also counts as done.
  return answer == Answer::kNoSuchUpload ? Answer::kDone : answer;
}

}  // namespace kestrune::s3
