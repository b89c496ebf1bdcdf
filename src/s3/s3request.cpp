// One request of the S3 client: addressed (path style or virtual host),
// signed (version 2 or 4), sent, and its reply judged.
#include <algorithm>
#include <optional>

#include "platform/crypto.h"
#include "platform/text.h"
#include "s3/reply_rules.h"
#include "s3/s3storage.h"
#include "s3/signing.h"
#include "s3/signing_v4.h"

namespace kestrune {

namespace {

// A source that an HTTP request reads without owning it.
class BorrowedSource : public BodySource {
 public:
  explicit BorrowedSource(BodySource& source) : source_(source) {}
  uint64_t Size() const override { return source_.Size(); }
  void Rewind() override { source_.Rewind(); }
  size_t Read(char* buffer, size_t capacity) override { return source_.Read(buffer, capacity); }

 private:
  BodySource& source_;
};

std::string Element(const std::string& body, const std::string& name) {
  size_t start = body.find("<" + name + ">");
  size_t end = body.find("</" + name + ">");
  if (start == std::string::npos || end == std::string::npos || end < start) return "";
  return body.substr(start + name.size() + 2, end - start - name.size() - 2);
}

// An ETag without its quotes, in lower case.
std::string Unquoted(const std::string& etag) {
  return text::ToLowerAscii(s3::UnquotedETag(etag));
}

// The first byte of "bytes 100-999/1000"; nothing for anything else.
std::optional<uint64_t> ContentRangeStart(const std::string& value) {
  std::string v = text::Trim(value);
  if (!text::StartsWith(v, "bytes ")) return std::nullopt;
  size_t dash = v.find('-', 6);
  std::string start = v.substr(6, dash == std::string::npos ? std::string::npos : dash - 6);
  if (dash == std::string::npos || start.empty() || start.size() > 19 ||
      start.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(start);
}

// The value of a reply header, or "" when there is none.
std::string HeaderValue(const std::vector<std::string>& headers, const std::string& name) {
  std::string want = text::ToLowerAscii(name) + ":";
  for (size_t i = 1; i < headers.size(); ++i) {
    if (text::StartsWith(text::ToLowerAscii(headers[i]), want))
      return text::Trim(headers[i].substr(want.size()));
  }
  return "";
}

}  // namespace

TS3Storage::BodyDigests TS3Storage::Digests(TransferStream* body) {
  BodyDigests d;
  if (body == nullptr) {
    d.sha256_hex = s3v4::kEmptyPayloadHash;
    return d;
  }
  bool sha = SignsPayloadHash();
  crypto::FileDigests raw;
  if (const crypto::FileDigests* known = body->KnownDigests();
      known != nullptr && (!sha || !known->sha256.empty())) {
    raw = *known;
  } else {
    // One pass over the body before it is sent; the body stays streamed.
    crypto::Digest md5(crypto::Digest::Kind::kMd5);
    crypto::Digest sha256(crypto::Digest::Kind::kSha256);
    std::string buffer(1 << 16, '\0');
    body->Rewind();
    for (size_t n; (n = body->Read(buffer.data(), buffer.size())) > 0;) {
      md5.Update(buffer.data(), n);
      if (sha) sha256.Update(buffer.data(), n);
    }
    raw.md5 = md5.Final();
    if (sha) raw.sha256 = sha256.Final();
  }
  d.md5_hex = crypto::HexLower(raw.md5);
  d.md5_base64 = crypto::Base64Encode(raw.md5);
  if (sha) d.sha256_hex = crypto::HexLower(raw.sha256);
  return d;
}

bool TS3Storage::PerformOnce(const std::string& verb, const std::string& bucket,
                             const std::string& object, const Query& query,
                             const std::string& content_type, TransferStream* body,
                             const BodyDigests& digests, const Extras& extras, std::string* reply,
                             Reply& said) {
  // A fresh client for this request; one left from before is cut.
  auto http = std::make_unique<THTTPSend>();
  http->ResetMessage();
  http->Timeout = timeout_ms_;
  http->HeaderTimeout = std::max(extras.header_wait_ms, timeout_ms_);
  http->Sock.OnStatus = [this](TTCPBlockSocket& s, THookSocketReason r, const std::string& v) {
    Forward(s, r, v);
  };
  // The service must prove who it is: its chain and the URL's host are checked.
  http->Sock.Tls().VerifyCert = true;
  http->Sock.Tls().CertCAFile = ca_file_;
  http->Sock.Limiter = limiter_;
  http->Sock.Tls().Reuse = tls_reuse_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (http_) http_->Sock.WakeBlockedCall();
    http_ = std::move(http);
  }
  THTTPSend& h = *http_;
  // Also when a step throws: the client goes, whatever happened.
  struct Release {
    TS3Storage& owner;
    ~Release() {
      std::unique_ptr<THTTPSend> done;
      std::lock_guard<std::mutex> lock(owner.mutex_);
      done.swap(owner.http_);
      // `done` is destroyed after the lock is left: its close reports a status event.
    }
  } release{*this};

  // The key goes on the wire percent-encoded; both signatures sign that same
  // encoded path. Path style: host/bucket/key; virtual host: bucket.host/key.
  std::string path = object.empty() ? "" : s3::EncodePathSegment(object, true);
  std::string host = options_.virtual_host ? bucket + "." + host_ : host_;
  std::string uri = options_.virtual_host ? "/" + path : s3::CanonicalResource(bucket, path);
  std::string wire_query;
  for (const auto& [name, value] : query) {
    // A sub-resource without a value goes as its name alone ("?versioning").
    wire_query += (wire_query.empty() ? "?" : "&") + name +
                  (value.empty() ? "" : "=" + s3::EncodePathSegment(value, false));
  }
  std::string url = scheme_ + host + uri + wire_query;
  if (body != nullptr) {
    h.MimeType = content_type;
    // The service then refuses a body changed on the way.
    h.Headers.push_back("Content-MD5: " + digests.md5_base64);
  }
  for (const auto& [name, value] : extras.headers) h.Headers.push_back(name + ": " + value);

  if (!v4_) {
    // The resource names the bucket whatever the addressing.
    std::string resource =
        (options_.virtual_host ? "/" + bucket + "/" + path : uri) + s3::SubresourceText(query);
    std::string date = RequestDate();
    h.Headers.push_back("Date: " + date);
    std::string to_sign =
        s3::StringToSign(verb, digests.md5_base64, body != nullptr ? content_type : "", date,
                         s3::CanonicalAmzHeaders(extras.headers), resource);
    h.Headers.push_back(AuthorizationFor(to_sign));
  } else {
    h.OmitDefaultPort = true;
    std::string payload = body != nullptr && options_.unsigned_payload && scheme_ == "https://"
                              ? s3v4::kUnsignedPayload
                              : digests.sha256_hex;
    LocalTime now = SigningTime();
    std::string amz_date = s3v4::AmzDate(now), day = s3v4::DateStamp(now);
    s3v4::Request request{verb, uri, query, {}, payload};
    request.headers = {{"host", h.HostHeaderValue(url)},
                       {"x-amz-content-sha256", payload},
                       {"x-amz-date", amz_date}};
    if (body != nullptr) {
      request.headers.push_back({"content-type", content_type});
      request.headers.push_back({"content-md5", digests.md5_base64});
    }
    for (const auto& [name, value] : extras.headers) {
      std::string lower = text::ToLowerAscii(name);
      if (text::StartsWith(lower, "x-amz-")) request.headers.push_back({lower, value});
    }
    std::string scope = s3v4::Scope(day, region_);
    std::string signature = s3v4::Signature(
        SigningKey(day), s3v4::StringToSign(amz_date, scope, s3v4::CanonicalRequest(request)));
    h.Headers.push_back("x-amz-date: " + amz_date);
    h.Headers.push_back("x-amz-content-sha256: " + payload);
    h.Headers.push_back("Authorization: " + s3v4::AuthorizationValue(access_key_id_, scope,
                                                                     s3v4::SignedHeaders(request),
                                                                     signature));
  }
  if (body != nullptr) h.SetBodySource(std::make_unique<BorrowedSource>(*body));
  // "206 Partial Content" answers a ranged GET, and a resumed download.
  bool partial_wanted = false;
  if (range_) {
    h.RangeStart = static_cast<int64_t>(range_->first);
    h.RangeEnd = static_cast<int64_t>(range_->second);
    partial_wanted = true;
  }
  if (download_target_ != nullptr) {
    // A download cut short goes on from the byte it reached, if the object
    // is still the one those bytes came from; otherwise it starts again.
    uint64_t have = download_target_->Size();
    bool resuming = have > 0 && !download_etag_.empty();
    partial_wanted = resuming;
    if (!resuming && have > 0) download_target_->DiscardDownload();
    if (resuming) h.RangeStart = static_cast<int64_t>(have);
    auto first = std::make_shared<bool>(true);
    h.BodySink = [this, &h, resuming, have, first](const char* data, size_t length) {
      if (*first) {
        *first = false;
        std::string etag = Unquoted(HeaderValue(h.Headers, "ETag"));
        if (h.ResultCode == 206) {
          if (!resuming || etag != download_etag_ ||
              ContentRangeStart(HeaderValue(h.Headers, "Content-Range")) != have) {
            download_restart_ = true;
            return false;
          }
        } else {
          download_target_->DiscardDownload();  // the whole object, from its first byte
          download_etag_ = etag;
        }
      }
      try {
        download_target_->Append(std::string(data, length));
        return true;
      } catch (const std::exception&) {
        return false;
      }
    };
  }

  // The exchange itself must have gone through: a server may answer "OK"
  // before it has read the body, and then the body did not arrive.
  bool exchanged = h.PerformRequest(verb, url);
  std::vector<int> accept = extras.accept.empty() ? std::vector<int>{200} : extras.accept;
  bool success =
      exchanged && (std::find(accept.begin(), accept.end(), h.ResultCode) != accept.end() ||
                    (partial_wanted && h.ResultCode == 206));
  last_.result.clear();
  // After a reply the header list starts with its status line; otherwise it
  // still holds the request's lines.
  bool replied = !h.Headers.empty() && text::StartsWith(text::ToUpperAscii(h.Headers[0]), "HTTP/");
  last_.status = replied ? h.ResultCode : 0;
  if (replied) said.headers = h.Headers;
  last_.headers = replied ? h.Headers : std::vector<std::string>{};
  last_.socket_error = h.Sock.LastErrorCode == 0
                           ? ""
                           : std::to_string(h.Sock.LastErrorCode) + "," + h.Sock.LastErrorText;
  std::string etag_problem;
  if (success && body != nullptr && h.ResultCode == 200) {
    // An ETag of 32 hex digits is the MD5 of what the service stored.
    std::string etag = Unquoted(HeaderValue(h.Headers, "ETag"));
    bool md5_like =
        etag.size() == 32 && etag.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (md5_like && etag != digests.md5_hex) {
      success = false;
      etag_problem = "ETag " + etag + " is not the MD5 " + digests.md5_hex + " of what was sent";
    }
  }
  if (success) {
    if (reply != nullptr) *reply = std::move(h.Document);
    return true;
  }
  last_.result.push_back("Http Result: " + h.ResultString);
  if (!etag_problem.empty()) {
    last_.result.push_back(etag_problem);
    said.error_code = "BadDigest";
    return false;
  }
  for (const std::string& line : text::SplitLines(h.Document)) last_.result.push_back(line);
  said.error_code = Element(h.Document, "Code");
  said.server_time = Element(h.Document, "ServerTime");
  if (last_.status == 301) said.region = HeaderValue(said.headers, "x-amz-bucket-region");
  return false;
}

}  // namespace kestrune
