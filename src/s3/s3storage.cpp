#include "s3/s3storage.h"

#include "platform/crypto.h"
#include "platform/text.h"
#include "s3/signing.h"
#include "s3/signing_v4.h"

namespace kestrune {

namespace {

// The process-wide secret-key slot. It is written once at start-up, before
// any transfer thread exists, and wiped when the module shuts down.
struct SecretKeySlot {
  std::string value;
  ~SecretKeySlot() { crypto::SecureClear(value); }
};
SecretKeySlot g_secret_key;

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

}  // namespace

TS3Storage::TS3Storage(std::string access_key_id, const std::string& secret_key,
                       std::string host, Clock clock)
    : access_key_id_(std::move(access_key_id)), host_(std::move(host)), clock_(std::move(clock)) {
  crypto::SecureClear(g_secret_key.value);
  g_secret_key.value = secret_key;
}

TS3Storage::~TS3Storage() { AbortTransfer(); }

void TS3Storage::SetUseSSL(bool use_ssl) { scheme_ = use_ssl ? "https://" : "http://"; }

std::string TS3Storage::RequestDate() const { return s3::RequestDate(clock_()); }

std::string TS3Storage::BuildAuthorization(const std::string& verb,
                                           const std::string& content_md5,
                                           const std::string& content_type,
                                           const std::string& date,
                                           const std::string& resource) const {
  std::string to_sign = s3::StringToSign(verb, content_md5, content_type, date, resource);
  return s3::AuthorizationLine(access_key_id_, s3::Signature(g_secret_key.value, to_sign));
}


void TS3Storage::SetOnStatus(StatusHandler handler, const void* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_status_ = std::move(handler);
  status_owner_ = owner;
}

void TS3Storage::ClearOnStatus(const void* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_owner_ != owner) return;
  on_status_ = nullptr;
  status_owner_ = nullptr;
}

void TS3Storage::Forward(TTCPBlockSocket& sender, THookSocketReason reason,
                         const std::string& value) {
  StatusHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = on_status_;
  }
  if (handler) handler(sender, reason, value);
}

void TS3Storage::AbortTransfer() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (http_) http_->Sock.WakeBlockedCall();
}

void TS3Storage::SetOptions(const S3Options& options) {
  options_ = options;
  v4_ = options.signature == S3Options::Signature::kV4;
  region_ = options.region;
}

void TS3Storage::Note(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  notes_.push_back(line);
}

std::vector<std::string> TS3Storage::TakeNotes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(notes_, {});
}

std::string TS3Storage::PayloadHash(TransferStream* body) {
  if (body == nullptr) return s3v4::kEmptyPayloadHash;
  if (options_.unsigned_payload && scheme_ == "https://") return s3v4::kUnsignedPayload;
  // One pass over the body before it is sent; the body stays streamed.
  crypto::Digest sha(crypto::Digest::Kind::kSha256);
  std::string buffer(1 << 16, '\0');
  body->Rewind();
  for (size_t n; (n = body->Read(buffer.data(), buffer.size())) > 0;) sha.Update(buffer.data(), n);
  return crypto::HexLower(sha.Final());
}

bool TS3Storage::Perform(const std::string& verb, const std::string& bucket, const std::string& object,
                         const Query& query, const std::string& content_type, TransferStream* body,
                         Verdict verdict, std::string* reply) {
  // The first try, then at most one more for each thing the service can
  // teach: the signature version, the region.
  for (int attempt = 0;; ++attempt) {
    std::vector<std::string> reply_headers;
    if (PerformOnce(verb, bucket, object, query, content_type, body, verdict, reply, reply_headers)) return true;
    if (attempt == 2 || !SwitchOnRefusal(reply_headers)) return false;
  }
}

bool TS3Storage::SwitchOnRefusal(const std::vector<std::string>& reply_headers) {
  std::string body;
  for (size_t i = 1; i < LastResult.size(); ++i) body += LastResult[i];
  auto element = [&](const std::string& name) {
    size_t start = body.find("<" + name + ">");
    size_t end = body.find("</" + name + ">");
    if (start == std::string::npos || end == std::string::npos || end < start) return std::string();
    return body.substr(start + name.size() + 2, end - start - name.size() - 2);
  };
  if (!v4_ && options_.signature == S3Options::Signature::kAuto &&
      (LastStatusCode == 400 || LastStatusCode == 403)) {
    // The ways services say that they take version 4 only.
    std::string said = text::ToLowerAscii(element("Message") + " " + element("Code"));
    for (const char* hint : {"aws4-hmac-sha256", "signature version 4", "sigv4", "v2 signature",
                             "signature v2", "sigv2", "version 2 signature"}) {
      if (text::Contains(said, hint)) {
        v4_ = true;
        Note("El servicio no admite la firma versión 2: se firma con la versión 4 (Signature=4)");
        return true;
      }
    }
  }
  if (v4_) {
    std::string region;
    if (LastStatusCode == 400 && element("Code") == "AuthorizationHeaderMalformed") region = element("Region");
    if (LastStatusCode == 301) {
      for (const std::string& line : reply_headers) {
        if (text::StartsWith(text::ToLowerAscii(line), "x-amz-bucket-region:")) {
          region = text::Trim(line.substr(line.find(':') + 1));
        }
      }
    }
    if (!region.empty() && region != region_ && region.find_first_of(" /\r\n") == std::string::npos) {
      Note("El servicio indica la región " + region + " en lugar de " + region_ + ": se firma para " + region +
           " (Region=" + region + ")");
      region_ = region;
      return true;
    }
  }
  return false;
}

bool TS3Storage::PerformOnce(const std::string& verb, const std::string& bucket, const std::string& object,
                             const Query& query, const std::string& content_type, TransferStream* body,
                             Verdict verdict, std::string* reply, std::vector<std::string>& reply_headers) {
  // A fresh client for this request; one left from before is cut.
  auto http = std::make_unique<THTTPSend>();
  http->ResetMessage();
  http->Timeout = timeout_ms_;
  http->Sock.OnStatus = [this](TTCPBlockSocket& s, THookSocketReason r, const std::string& v) {
    Forward(s, r, v);
  };
  // The service must prove who it is: its chain and the URL's host are checked.
  http->Sock.Tls().VerifyCert = true;
  http->Sock.Tls().CertCAFile = ca_file_;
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
    wire_query += (wire_query.empty() ? "?" : "&") + name + "=" + s3::EncodePathSegment(value, false);
  }
  std::string url = scheme_ + host + uri + wire_query;
  if (body != nullptr) h.MimeType = content_type;

  if (!v4_) {
    // The resource names the bucket whatever the addressing.
    std::string resource = options_.virtual_host ? "/" + bucket + "/" + path : uri;
    std::string date = RequestDate();
    h.Headers.push_back("Date: " + date);
    h.Headers.push_back(BuildAuthorization(verb, "", body != nullptr ? content_type : "", date, resource));
  } else {
    h.OmitDefaultPort = true;
    std::string payload = PayloadHash(body);
    LocalTime now = clock_();
    std::string amz_date = s3v4::AmzDate(now), day = s3v4::DateStamp(now);
    s3v4::Request request{verb, uri, query, {}, payload};
    request.headers = {{"host", h.HostHeaderValue(url)}, {"x-amz-content-sha256", payload}, {"x-amz-date", amz_date}};
    if (body != nullptr) request.headers.push_back({"content-type", content_type});
    if (signing_key_day_ != day || signing_key_region_ != region_) {
      signing_key_ = s3v4::SigningKey(g_secret_key.value, day, region_);
      signing_key_day_ = day;
      signing_key_region_ = region_;
    }
    std::string scope = s3v4::Scope(day, region_);
    std::string signature =
        s3v4::Signature(signing_key_, s3v4::StringToSign(amz_date, scope, s3v4::CanonicalRequest(request)));
    h.Headers.push_back("x-amz-date: " + amz_date);
    h.Headers.push_back("x-amz-content-sha256: " + payload);
    h.Headers.push_back("Authorization: " +
                        s3v4::AuthorizationValue(access_key_id_, scope, s3v4::SignedHeaders(request), signature));
  }
  if (body != nullptr) h.SetBodySource(std::make_unique<BorrowedSource>(*body));

  // The exchange itself must have gone through: a server may answer "OK"
  // before it has read the body, and then the body did not arrive.
  bool exchanged = h.PerformRequest(verb, url);

  bool success = exchanged && (verdict == Verdict::kStatus204
                                   ? h.ResultCode == 204
                                   : text::ToUpperAscii(h.ResultString) == "OK");
  LastResult.clear();
  // After a reply the header list starts with its status line; otherwise it
  // still holds the request's lines.
  bool replied = !h.Headers.empty() && text::StartsWith(text::ToUpperAscii(h.Headers[0]), "HTTP/");
  LastStatusCode = replied ? h.ResultCode : 0;
  if (replied) reply_headers = h.Headers;
  LastSocketError = h.Sock.LastErrorCode == 0
                        ? ""
                        : std::to_string(h.Sock.LastErrorCode) + "," + h.Sock.LastErrorText;
  if (success) {
    if (reply != nullptr) *reply = std::move(h.Document);
  } else {
    LastResult.push_back("Http Result: " + h.ResultString);
    for (const std::string& line : text::SplitLines(h.Document)) LastResult.push_back(line);
  }
  return success;
}

std::string TS3Storage::FailureText() const {
  std::string out;
  if (LastStatusCode != 0 && !LastResult.empty()) {
    out = std::to_string(LastStatusCode) + " " + LastResult[0].substr(std::min<size_t>(13, LastResult[0].size()));
    std::string body;
    for (size_t i = 1; i < LastResult.size(); ++i) body += LastResult[i];
    auto element = [&](const std::string& name) {
      size_t start = body.find("<" + name + ">");
      size_t end = body.find("</" + name + ">");
      if (start == std::string::npos || end == std::string::npos || end < start) return std::string();
      return body.substr(start + name.size() + 2, end - start - name.size() - 2);
    };
    std::string code = element("Code"), message = element("Message");
    if (!code.empty()) out += ", " + code;
    if (!message.empty()) out += ": " + message;
  }
  if (!LastSocketError.empty()) out += (out.empty() ? "" : "; ") + LastSocketError;
  return out.empty() ? "no reply" : out;
}

bool TS3Storage::PutObject(const std::string& bucket, const std::string& object,
                           TransferStream& source, bool is_binary) {
  return Perform("PUT", bucket, object, {}, is_binary ? "binary/octet-stream" : "text/html",
                 &source, Verdict::kReasonOk, nullptr);
}

bool TS3Storage::GetObject(const std::string& bucket, const std::string& object,
                           TransferStream& target) {
  std::string reply;
  if (!Perform("GET", bucket, object, {}, "", nullptr, Verdict::kReasonOk, &reply)) return false;
  target.Append(reply);
  return true;
}

bool TS3Storage::ListObjects(const std::string& bucket, std::string& target,
                             const std::string& prefix, const std::string& marker) {
  Query query;
  if (!prefix.empty()) query.push_back({"prefix", prefix});
  if (!marker.empty()) query.push_back({"marker", marker});
  std::string reply;
  if (!Perform("GET", bucket, "", query, "", nullptr, Verdict::kReasonOk, &reply)) return false;
  target = std::move(reply);
  return true;
}

bool TS3Storage::DeleteObject(const std::string& bucket, const std::string& object) {
  return Perform("DELETE", bucket, object, {}, "", nullptr, Verdict::kStatus204, nullptr);
}

}  // namespace kestrune
