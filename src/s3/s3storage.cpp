#include "s3/s3storage.h"

#include "platform/crypto.h"
#include "platform/text.h"
#include "s3/signing.h"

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

std::string TS3Storage::Url(const std::string& target) const { return scheme_ + host_ + target; }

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

bool TS3Storage::Perform(const std::string& verb, const std::string& bucket,
                         const std::string& object, const std::string& query,
                         const std::string& content_type, TransferStream* body, Verdict verdict,
                         std::string* reply) {
  // Step 1: a fresh client for this request; one left from before is cut.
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
  // Step 12, also when a step throws: the client goes, whatever happened.
  struct Release {
    TS3Storage& owner;
    ~Release() {
      std::unique_ptr<THTTPSend> done;
      std::lock_guard<std::mutex> lock(owner.mutex_);
      done.swap(owner.http_);
      // `done` is destroyed after the lock is left: its close reports a status event.
    }
  } release{*this};
  bool success = false;
  // The key goes on the wire percent-encoded, and the signed resource is
  // that same encoded path.
  std::string path = object.empty() ? "" : s3::EncodePathSegment(object, true);
  std::string resource = s3::CanonicalResource(bucket, path);
  std::string date = RequestDate();
  if (body != nullptr) h.MimeType = content_type;
  h.Headers.push_back("Date: " + date);
  if (body != nullptr) h.SetBodySource(std::make_unique<BorrowedSource>(*body));
  h.Headers.push_back(BuildAuthorization(verb, "", content_type, date, resource));
  // The exchange itself must have gone through: a server may answer "OK"
  // before it has read the body, and then the body did not arrive.
  bool exchanged = h.PerformRequest(verb, Url(resource + query));

  success = exchanged && (verdict == Verdict::kStatus204
                              ? h.ResultCode == 204
                              : text::ToUpperAscii(h.ResultString) == "OK");
  LastResult.clear();
  // After a reply the header list starts with its status line; otherwise it
  // still holds the request's lines.
  bool replied = !h.Headers.empty() && text::StartsWith(text::ToUpperAscii(h.Headers[0]), "HTTP/");
  LastStatusCode = replied ? h.ResultCode : 0;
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
  return Perform("PUT", bucket, object, "", is_binary ? "binary/octet-stream" : "text/html",
                 &source, Verdict::kReasonOk, nullptr);
}

bool TS3Storage::GetObject(const std::string& bucket, const std::string& object,
                           TransferStream& target) {
  std::string reply;
  if (!Perform("GET", bucket, object, "", "", nullptr, Verdict::kReasonOk, &reply)) return false;
  target.Append(reply);
  return true;
}

bool TS3Storage::ListObjects(const std::string& bucket, std::string& target,
                             const std::string& prefix, const std::string& marker) {
  std::string query;
  if (!prefix.empty()) query = "?prefix=" + s3::EncodePathSegment(prefix, false);
  if (!marker.empty()) {
    query += (query.empty() ? "?" : "&") + std::string("marker=") +
             s3::EncodePathSegment(marker, false);
  }
  std::string reply;
  if (!Perform("GET", bucket, "", query, "", nullptr, Verdict::kReasonOk, &reply)) return false;
  target = std::move(reply);
  return true;
}

bool TS3Storage::DeleteObject(const std::string& bucket, const std::string& object) {
  return Perform("DELETE", bucket, object, "", "", nullptr, Verdict::kStatus204, nullptr);
}

}  // namespace kestrune
