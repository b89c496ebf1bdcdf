/*
 * Runs every S3 request of the client through one loop, Perform: the body's digests are made once,
 * then PerformOnce sends and judges an attempt, and each failure is sorted into a switch of
 * signature or region, one clock correction, a body changed at its source, a transient failure
 * retried after a delay, or an end. Each attempt's outcome lands in last_, which FailureText turns
 * into one line, and advice collects in notes_ until TakeNotes. mutex_ guards the live HTTP
 * client, the status handler and the notes, so AbortTransfer, SetOnStatus and TakeNotes may come
 * from another thread, and the aborts_ counter tells a running Perform it was cut. The object
 * calls set their query, headers and accepted statuses and hand them to Perform.
 */
#include "s3/s3storage.h"

#include <optional>
#include <thread>

#include "platform/crypto.h"
#include "platform/text.h"
#include "s3/reply_rules.h"
#include "s3/signing.h"
#include "s3/signing_v4.h"

namespace kestrune {

namespace {

// The text of the first element `name` of an error document.
std::string Element(const std::string& body, const std::string& name) {
  // Only bare tags are found, so an element with attributes gives ""; the first opening and first
  // closing tag are paired, e.g. "<Code>SlowDown</Code>" gives SlowDown.
  size_t start = body.find("<" + name + ">");
  size_t end = body.find("</" + name + ">");
  if (start == std::string::npos || end == std::string::npos || end < start) return "";
  return body.substr(start + name.size() + 2, end - start - name.size() - 2);
}

}  // namespace

TS3Storage::TS3Storage(std::string access_key_id, const std::string& secret_key, std::string host,
                       Clock clock)
    : access_key_id_(std::move(access_key_id)),
      secret_key_(secret_key),
      host_(std::move(host)),
      clock_(std::move(clock)) {}

TS3Storage::~TS3Storage() {
  // Wakes any call still blocked on the socket before the keys are wiped.
  AbortTransfer();
  // Both the secret and the version-4 key derived from it are overwritten.
  crypto::SecureClear(secret_key_);
  crypto::SecureClear(signing_key_);
}

void TS3Storage::SetUseSSL(bool use_ssl) {
  scheme_ = use_ssl ? "https://" : "http://";
}

void TS3Storage::SetOptions(const S3Options& options) {
  options_ = options;
  // kAuto leaves v4_ false, signing with version 2 until SwitchOnRefusal sees a refusal that asks
  // for version 4.
  v4_ = options.signature == S3Options::Signature::kV4;
  region_ = options.region;
}

LocalTime TS3Storage::SigningTime() const {
  // clock_offset_ stays 0 until CorrectClock learns how far the service's clock is from this one;
  // every signature after that uses the service's time.
  return AddSeconds(clock_(), clock_offset_);
}

std::string TS3Storage::RequestDate() const {
  return s3::RequestDate(SigningTime());
}

std::string TS3Storage::BuildAuthorization(const std::string& verb, const std::string& content_md5,
                                           const std::string& content_type, const std::string& date,
                                           const std::string& resource) const {
  return AuthorizationFor(s3::StringToSign(verb, content_md5, content_type, date, resource));
}

std::string TS3Storage::AuthorizationFor(const std::string& string_to_sign) const {
  return s3::AuthorizationLine(access_key_id_, s3::Signature(secret_key_, string_to_sign));
}

std::string TS3Storage::SigningKey(const std::string& day) {
  // The derived key is kept per day and region, so it is made again only when the signing day
  // turns or region_ was switched.
  if (signing_key_day_ != day || signing_key_region_ != region_) {
    signing_key_ = s3v4::SigningKey(secret_key_, day, region_);
    signing_key_day_ = day;
    signing_key_region_ = region_;
  }
  return signing_key_;
}

void TS3Storage::SetOnStatus(StatusHandler handler, const void* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The owner token lets a later ClearOnStatus from an earlier owner leave a newer owner's handler
  // in place.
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
    // Copied under the lock and called outside it, so a handler may itself call SetOnStatus or
    // ClearOnStatus without locking mutex_ twice.
    handler = on_status_;
  }
  if (handler) handler(sender, reason, value);
}

void TS3Storage::AbortTransfer() {
  // Raised even when no request runs, so a Perform on another thread that finds the count changed
  // since its start stops at its next check instead of retrying.
  ++aborts_;
  std::lock_guard<std::mutex> lock(mutex_);
  if (http_) http_->Sock.WakeBlockedCall();
}

void TS3Storage::Note(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  notes_.push_back(line);
}

std::vector<std::string> TS3Storage::TakeNotes() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Hands over the collected lines and leaves the list empty, so each note is taken once.
  return std::exchange(notes_, {});
}

bool TS3Storage::Perform(const std::string& verb, const std::string& bucket,
                         const std::string& object, const Query& query,
                         const std::string& content_type, TransferStream* body,
                         const Extras& extras, std::string* reply) {
  // Made once for every attempt; a body with recorded digests is not read for them at all.
  BodyDigests digests = Digests(body);
  last_.body_changed = false;
  // Any AbortTransfer after this snapshot ends the loop at its next comparison.
  unsigned aborts = aborts_.load();
  clock_doubted_ = false;
  bool clock_corrected = false;
  int retries = 0;
  // retries counts only transient failures, so options_.retries of 3 allows four attempts; a
  // switch of signature or region and the clock correction go round again at once, without
  // counting or waiting.
  for (;;) {
    Reply said;
    if (PerformOnce(verb, bucket, object, query, content_type, body, digests, extras, reply, said))
      return true;
    if (aborts_.load() != aborts) return false;  // cut on purpose: no retry
    // Each switch happens at most once (v4_ stays on, region_switched_ stays set), so this cannot
    // go round for ever.
    if (SwitchOnRefusal(said)) continue;
    if (said.error_code == "RequestTimeTooSkewed") {
      // Once: a service that still finds the clock wrong is not helped by more.
      if (!clock_corrected && CorrectClock(said)) {
        clock_corrected = true;
        continue;
      }
      // Only adds a remark to FailureText; the request ends here.
      clock_doubted_ = true;
      return false;
    }
    if ((said.error_code == "BadDigest" || said.error_code == "XAmzContentSHA256Mismatch") &&
        body != nullptr && body->KnownDigests() != nullptr && BodyChangedAtSource(*body)) {
      // The digests came from before (a record): the service refused the
      // body because the source changed since, not because of the way.
      last_.body_changed = true;
      return false;
    }
    // atoi reads the number before the comma of "code,text".
    int socket_error = last_.socket_error.empty() ? 0 : std::atoi(last_.socket_error.c_str());
    // A reply cut after its status line failed on the way, as a connection
    // that never answered, whatever its status said: the request may or may
    // not have taken effect, and every request here may be sent again (a
    // PUT sends the same bytes; a retried completion meets the handling of
    // a lost reply). A reply past the client's limits is no cut. A download
    // that came back as another object's bytes starts again.
    int status = last_.status;
    // E.g. a 200 whose body was then cut by a socket error is judged as status 0, no reply;
    // kErrNoBuffers keeps its status.
    if (status != 0 && socket_error != 0 && socket_error != kErrNoBuffers) status = 0;
    // Set by PerformOnce's body sink when a 206 brought other bytes than those kept; the partial
    // data is dropped and, with status and error cleared, IsTransient takes it as no reply, so the
    // download starts again from byte 0 while retries remain.
    if (download_restart_) {
      download_restart_ = false;
      download_target_->DiscardDownload();
      download_etag_.clear();
      status = 0;
      socket_error = 0;
    }
    if (retries >= options_.retries || !s3::IsTransient(status, said.error_code, socket_error)) {
      return false;
    }
    ++retries;
    int retry_after = -1;
    // Of several Retry-After lines the last wins; a date form or a bad value leaves -1, no wait
    // asked for.
    for (const std::string& line : said.headers) {
      if (text::StartsWith(text::ToLowerAscii(line), "retry-after:")) {
        retry_after = s3::ParseRetryAfter(line.substr(line.find(':') + 1));
      }
    }
    // The failed attempt's FailureText goes with the event, so on_retry_ can report why.
    RetryEvent event{
        retries, options_.retries,
        s3::RetryDelay(retries, std::uniform_real_distribution<double>(0, 1)(random_), retry_after),
        FailureText()};
    if (on_retry_) on_retry_(event);
    if (wait_) {
      wait_(event.wait);
    } else {
      std::this_thread::sleep_for(event.wait);
    }
    // An abort during the wait stops before another attempt.
    if (aborts_.load() != aborts) return false;
  }
}

bool TS3Storage::BodyChangedAtSource(TransferStream& body) {
  // Perform calls this only after checking that KnownDigests is not null.
  const crypto::FileDigests& known = *body.KnownDigests();
  crypto::Digest md5(crypto::Digest::Kind::kMd5);
  crypto::Digest sha256(crypto::Digest::Kind::kSha256);
  std::string buffer(1 << 16, '\0');
  uint64_t size = 0;
  try {
    body.Rewind();
    for (size_t n; (n = body.Read(buffer.data(), buffer.size())) > 0;) {
      md5.Update(buffer.data(), n);
      // SHA-256 is computed again only when the record holds one; an MD5-only record is compared
      // on size and MD5.
      if (!known.sha256.empty()) sha256.Update(buffer.data(), n);
      size += n;
    }
  } catch (const std::exception&) {
    return true;  // a source that cannot be read again is not the one recorded
  }
  return size != body.Size() || md5.Final() != known.md5 ||
         (!known.sha256.empty() && sha256.Final() != known.sha256);
}

bool TS3Storage::SwitchOnRefusal(const Reply& said) {
  std::string body;
  // last_.result[0] is the "Http Result:" line; the lines after it are the error body as
  // PerformOnce split it.
  for (size_t i = 1; i < last_.result.size(); ++i) body += last_.result[i];
  // Only under kAuto, while version 2 is still in use, and only for 400 or 403.
  if (!v4_ && options_.signature == S3Options::Signature::kAuto &&
      (last_.status == 400 || last_.status == 403)) {
    // The ways services say that they take version 4 only.
    std::string text = text::ToLowerAscii(Element(body, "Message") + " " + said.error_code);
    for (const char* hint : {"aws4-hmac-sha256", "signature version 4", "sigv4", "v2 signature",
                             "signature v2", "sigv2", "version 2 signature"}) {
      if (text::Contains(text, hint)) {
        v4_ = true;
        Note("El servicio no admite la firma versión 2: se firma con la versión 4 (Signature=4)");
        return true;
      }
    }
  }
  if (v4_ && !region_switched_) {
    std::string region = said.region;
    // said.region is filled only for a 301; a 400 AuthorizationHeaderMalformed carries the region
    // in its body instead.
    if (region.empty() && last_.status == 400 &&
        said.error_code == "AuthorizationHeaderMalformed") {
      region = Element(body, "Region");
    }
    if (last_.status != 400 && last_.status != 301) region.clear();
    // At most once per storage, and only to a different region of lower-case letters, digits and
    // hyphens; e.g. a 301 naming eu-west-1 while signing for us-east-1 makes the next attempt sign
    // for eu-west-1.
    if (!region.empty() && region != region_ &&
        region.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos) {
      Note("El servicio indica la región " + region + " en lugar de " + region_ +
           ": se firma para " + region + " (Region=" + region + ")");
      region_ = region;
      region_switched_ = true;
      return true;
    }
  }
  return false;
}

bool TS3Storage::CorrectClock(const Reply& said) {
  // The error body's ServerTime first; otherwise the Date header, the last Date line winning.
  std::optional<long long> service = s3::ParseIsoTime(said.server_time);
  if (!service) {
    for (const std::string& line : said.headers) {
      if (text::StartsWith(text::ToLowerAscii(line), "date:"))
        service = s3::ParseHttpDate(line.substr(5));
    }
  }
  if (!service) return false;
  // Positive when the local clock is behind: service 1,000,900 and local 1,000,000 give +900,
  // noted as "15 min (atrasado)", and SigningTime adds it.
  clock_offset_ = *service - UnixSeconds(clock_());
  Note("Reloj local desfasado " + s3::SkewText(clock_offset_) +
       (clock_offset_ > 0 ? " (atrasado)" : " (adelantado)") +
       " respecto del servicio: se firma con la hora del servicio");
  return true;
}

std::string TS3Storage::FailureText() const {
  std::string out;
  // Needs a status and result lines; a failure without a reply shows only its socket error.
  if (last_.status != 0 && !last_.result.empty()) {
    // Thirteen characters skip "Http Result: ", giving e.g. "403 Forbidden, AccessDenied: Access
    // Denied".
    out = std::to_string(last_.status) + " " +
          last_.result[0].substr(std::min<size_t>(13, last_.result[0].size()));
    std::string body;
    for (size_t i = 1; i < last_.result.size(); ++i) body += last_.result[i];
    std::string code = Element(body, "Code"), message = Element(body, "Message");
    if (!code.empty()) out += ", " + code;
    if (!message.empty()) out += ": " + message;
    // The ETag line PerformOnce records has no Code or Message, so it is shown as it stands.
    if (code.empty() && message.empty() && last_.result.size() > 1 &&
        text::StartsWith(last_.result[1], "ETag ")) {
      out += ", " + last_.result[1];
    }
  }
  if (!last_.socket_error.empty()) out += (out.empty() ? "" : "; ") + last_.socket_error;
  if (clock_doubted_) out += " (el reloj local parece desfasado respecto del servicio)";
  if (last_.body_changed) out += " (the file changed on disk since its digests were made)";
  return out.empty() ? "no reply" : out;
}

bool TS3Storage::PutObject(const std::string& bucket, const std::string& object,
                           TransferStream& source, bool is_binary, const Headers& headers,
                           bool if_absent) {
  Extras extras{headers, {}};
  // With If-None-Match: * the service answers 412 for a key that exists, and 412 is accepted, so
  // an existing object counts as success without being overwritten.
  if (if_absent) {
    extras.headers.push_back({"If-None-Match", "*"});
    extras.accept = {200, 412};
  }
  return Perform("PUT", bucket, object, {}, is_binary ? "binary/octet-stream" : "text/html",
                 &source, extras, nullptr);
}

bool TS3Storage::PutObjectPart(const std::string& bucket, const std::string& object,
                               const Query& query, TransferStream& source) {
  // The query names the part; no extra headers go with it, and only a 200 counts.
  return Perform("PUT", bucket, object, query, "binary/octet-stream", &source, Extras{}, nullptr);
}

bool TS3Storage::Request(const std::string& verb, const std::string& bucket,
                         const std::string& object, const Query& query, const Headers& headers,
                         const std::string& body, std::string* reply,
                         const std::vector<int>& accept, int header_wait_ms) {
  std::optional<MemoryStream> source;
  // An empty body sends no body and no content type; any other is sent as application/xml.
  if (!body.empty()) source.emplace(body);
  return Perform(verb, bucket, object, query, body.empty() ? "" : "application/xml",
                 source ? &*source : nullptr, Extras{headers, accept, header_wait_ms}, reply);
}

bool TS3Storage::GetObject(const std::string& bucket, const std::string& object,
                           TransferStream& target, const std::string& version_id) {
  Query query;
  if (!version_id.empty()) query.push_back({"versionId", version_id});
  if (target.StreamsDownload()) {
    // The object goes into the target as it arrives; a retry after a cut
    // asks for the rest only (a Range from the byte reached).
    target.DiscardDownload();
    download_etag_.clear();
    download_restart_ = false;
    // Set only for this Perform and cleared after it, so PerformOnce writes through its body sink
    // only during this call.
    download_target_ = &target;
    bool ok = Perform("GET", bucket, object, query, "", nullptr, Extras{}, nullptr);
    download_target_ = nullptr;
    return ok;
  }
  std::string reply;
  // Without streaming the whole reply is held in memory and appended only after success.
  if (!Perform("GET", bucket, object, query, "", nullptr, Extras{}, &reply)) return false;
  target.Append(reply);
  return true;
}

bool TS3Storage::GetObjectRange(const std::string& bucket, const std::string& object,
                                uint64_t first, uint64_t last, std::string& out,
                                const std::string& version_id) {
  Query query;
  if (!version_id.empty()) query.push_back({"versionId", version_id});
  // Both ends included; range_ also lets a 206 count as success, for this one call only.
  range_ = std::make_pair(first, last);
  std::string reply;
  bool ok = Perform("GET", bucket, object, query, "", nullptr, Extras{}, &reply);
  range_.reset();
  if (!ok) return false;
  // A service that ignores the range sends the whole object (200).
  if (reply.size() > last - first + 1)
    reply = reply.substr(std::min<size_t>(first, reply.size()), last - first + 1);
  // A 200 with the whole object was cut to the range: first 100 and last 199 of 1000 bytes keep
  // bytes 100 to 199; an object shorter than first gives "".
  out = std::move(reply);
  return true;
}

bool TS3Storage::ListObjects(const std::string& bucket, std::string& target,
                             const std::string& prefix, const std::string& marker,
                             const std::string& delimiter, bool url_keys) {
  Query query;
  // Only the parameters given go in the query; url_keys asks the service to percent-encode the
  // keys it lists.
  if (!prefix.empty()) query.push_back({"prefix", prefix});
  if (!marker.empty()) query.push_back({"marker", marker});
  if (!delimiter.empty()) query.push_back({"delimiter", delimiter});
  if (url_keys) query.push_back({"encoding-type", "url"});
  std::string reply;
  if (!Perform("GET", bucket, "", query, "", nullptr, Extras{}, &reply)) return false;
  target = std::move(reply);
  return true;
}

bool TS3Storage::DeleteObject(const std::string& bucket, const std::string& object) {
  // Only 204 counts as deleted; a 200 is a failure here.
  return Perform("DELETE", bucket, object, {}, "", nullptr, Extras{{}, {204}}, nullptr);
}

}  // namespace kestrune
