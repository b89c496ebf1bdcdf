// TS3Storage: the program's S3 client. One object serves the whole process;
// it is created at start-up and performs one request at a time, each over a
// connection of its own. Operations never throw; they return a success flag.
//
// An operation is one request, sent again when the reply says how it could
// pass: signed with version 4 or for another region (once each), with the
// clock corrected (once), or after a transient failure (up to `retries`
// times, waiting between).
//
// Threads: operations run on the caller's thread (the transfer thread for
// uploads, the UI thread for listings and deletions, never overlapping).
// AbortTransfer, SetOnStatus, ClearOnStatus and TakeNotes may be called from
// any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "s3/streams.h"
#include "transport/http_client.h"

namespace kestrune {

// How requests are signed, addressed and retried; set once at start-up.
struct S3Options {
  enum class Signature { kV2, kV4, kAuto };
  Signature signature = Signature::kV2;
  std::string region = "us-east-1";
  bool virtual_host = false;      // bucket.host/key instead of host/bucket/key
  bool unsigned_payload = false;  // version 4 over https: UNSIGNED-PAYLOAD, no hashing pass
  int retries = 0;                // further attempts after a transient failure
};

// A retry the client is about to make, told before its wait.
struct RetryEvent {
  int retry = 0;    // 1, 2, ...
  int retries = 0;  // how many it may make in all
  std::chrono::milliseconds wait{0};
  std::string reason;  // why the attempt before failed
};

// How one request ended, as a value.
struct S3Outcome {
  // The status code of the reply; 0 when none came.
  int status = 0;
  // The reply of a failed request: "Http Result: " + reason phrase, then the
  // lines of the reply's body. Empty after a success.
  std::vector<std::string> result;
  // The socket's error ("10091,certificate verify failed ..."), empty when
  // the request ended without one.
  std::string socket_error;
  // The reply's headers ("HTTP/1.1 200 OK" first), for what an answer says
  // in them (a version id, a lock).
  std::vector<std::string> headers;
  // The upload was refused for its digests (BadDigest,
  // XAmzContentSHA256Mismatch), and the stream, read again, no longer
  // matches the digests it was given: it changed at its source. A refusal
  // for damage on the way is retried.
  bool body_changed = false;
};

class TS3Storage {
 public:
  using Query = std::vector<std::pair<std::string, std::string>>;
  using Headers = std::vector<std::pair<std::string, std::string>>;
  using Clock = std::function<LocalTime()>;
  using StatusHandler = std::function<void(TTCPBlockSocket& sender, THookSocketReason reason,
                                           const std::string& value)>;

  // Keeps the access key id and its own copy of the secret (wiped when the
  // client goes). `host` is the S3 service host, optionally with ":port".
  TS3Storage(std::string access_key_id, const std::string& secret_key, std::string host,
             Clock clock);
  ~TS3Storage();
  TS3Storage(const TS3Storage&) = delete;
  TS3Storage& operator=(const TS3Storage&) = delete;

  // Uploads the whole stream, from its start, with its MD5 in Content-MD5
  // and `headers` besides (x-amz-* ones signed: an Object Lock's mode and
  // retain-until date, an ACL; "If-None-Match: *" to write only a missing
  // key). Success: status 200, and an ETag that is the MD5 when it looks
  // like one.
  // With `if_absent` the object is written only where the key holds none
  // ("If-None-Match: *"); 412, meaning it is there already, counts as success.
  bool PutObject(const std::string& bucket, const std::string& object, TransferStream& source,
                 bool is_binary, const Headers& headers = {}, bool if_absent = false);
  // Uploads `source` to a sub-resource of an object (a chunk of a multipart
  // upload: ?partNumber=N&uploadId=ID), checked as PutObject checks it.
  bool PutObjectPart(const std::string& bucket, const std::string& object, const Query& query,
                     TransferStream& source);
  // Any other request: a bucket's sub-resource (?object-lock, ?versioning,
  // ?policy, ?versions), a bucket made, an object's version read or
  // deleted. `body`, when not empty, goes with its Content-MD5. Success is
  // one of `accept`; the reply's body goes to `reply` when given.
  // `header_wait_ms`, when longer than the time-out, is how long the status
  // line and headers may take (a service still at work on the request).
  bool Request(const std::string& verb, const std::string& bucket, const std::string& object,
               const Query& query, const Headers& headers, const std::string& body,
               std::string* reply, const std::vector<int>& accept = {200}, int header_wait_ms = 0);
  // Appends the object's bytes to `target` on success; leaves it untouched
  // otherwise. A target that streams (a file) takes them as they arrive,
  // never held whole in memory, and is emptied before each attempt. A
  // `version_id` reads that version of the object rather than the current one.
  bool GetObject(const std::string& bucket, const std::string& object, TransferStream& target,
                 const std::string& version_id = "");
  // Replaces `out` with bytes `first` to `last` (inclusive) of the object.
  bool GetObjectRange(const std::string& bucket, const std::string& object, uint64_t first,
                      uint64_t last, std::string& out, const std::string& version_id = "");
  // Replaces `target` with the listing document of the keys that begin with
  // `prefix`, starting after `marker` when one is given, and with keys
  // rolled up to common prefixes at `delimiter` when one is given. With
  // `url_keys` it asks the service to write keys URL-encoded
  // (encoding-type=url), so that any key reads as XML; a service may ignore it.
  bool ListObjects(const std::string& bucket, std::string& target, const std::string& prefix,
                   const std::string& marker = "", const std::string& delimiter = "",
                   bool url_keys = false);
  // Deletes one object, or the bucket when `object` is empty. Success: status 204.
  bool DeleteObject(const std::string& bucket, const std::string& object);
  // Cuts the connection of the request in flight, if any, and any retry of it.
  void AbortTransfer();

  // "https://" when true, else "http://". Callers set it before every operation.
  void SetUseSSL(bool use_ssl);
  void SetOptions(const S3Options& options);
  // Told of every retry, on the thread that makes it, before it waits.
  void SetRetryHandler(std::function<void(const RetryEvent&)> handler) {
    on_retry_ = std::move(handler);
  }
  // How the requesting thread waits before a retry (a UI thread keeps its
  // events running); a plain sleep by default.
  void SetRetryWaiter(std::function<void(std::chrono::milliseconds)> wait) {
    wait_ = std::move(wait);
  }
  // One line for each switch made on the service's word (to version 4, to
  // another region, a corrected clock), for the run log; each is taken once.
  std::vector<std::string> TakeNotes();
  // Further attempts after a transient failure, as set.
  int Retries() const { return options_.retries; }
  // The signature version and region the client uses now.
  bool SigningV4() const { return v4_; }
  const std::string& Region() const { return region_; }
  // Whether an upload signs its body's SHA-256 (version 4, or auto that may
  // become it): a caller that digests a body ahead should compute it too.
  bool SignsPayloadHash() const { return v4_ || options_.signature == S3Options::Signature::kAuto; }
  // How far the service's clock is ahead of the local one, as measured on a
  // RequestTimeTooSkewed; 0 until then. Only signing uses it.
  long long ClockOffsetSeconds() const { return clock_offset_; }
  // The service's time now (seconds since 1970): the local clock, corrected.
  long long ServiceUnixTime() const { return UnixSeconds(clock_()) + clock_offset_; }

  // Paces everything the client sends, when set.
  void SetBandwidthLimiter(std::shared_ptr<BandwidthLimiter> limiter) {
    limiter_ = std::move(limiter);
  }

  // Extra trusted CA certificates for https, beside the system's trust store.
  void SetCAFile(std::string ca_file) { ca_file_ = std::move(ca_file); }
  // Bound on every wait for the service's data, in milliseconds.
  void SetTimeout(int timeout_ms) { timeout_ms_ = timeout_ms; }
  const std::string& Scheme() const { return scheme_; }
  const std::string& Host() const { return host_; }
  const std::string& AccessKeyId() const { return access_key_id_; }

  // Installs the handler that receives the socket events of every request.
  // `owner` identifies who installed it; ClearOnStatus removes the handler
  // only while that owner's is installed, so a finished transfer can never
  // remove the handler of the next one.
  void SetOnStatus(StatusHandler handler, const void* owner);
  void ClearOnStatus(const void* owner);

  // How the last request ended. Written by each request, and by the calls
  // below for a failure found on the caller's side; read by anyone.
  const S3Outcome& Last() const { return last_; }
  int LastStatusCode() const { return last_.status; }
  const std::vector<std::string>& LastResult() const { return last_.result; }
  const std::string& LastSocketError() const { return last_.socket_error; }
  const std::vector<std::string>& LastHeaders() const { return last_.headers; }
  bool LastBodyChanged() const { return last_.body_changed; }

  // Makes FailureText() say `why`: a failure on the caller's side (a file
  // that could not be read) in a sequence of requests.
  void FailLocally(const std::string& why) {
    last_ = S3Outcome{};
    last_.socket_error = why;
  }
  // A reply that came (its status kept) but does not say what it should:
  // FailureText() then names `problem` and `detail`.
  void FailInReply(const std::string& problem, const std::string& detail) {
    last_.result = {"Http Result: " + problem, detail};
  }
  // The body sent was not the one its digests were made from: it changed at
  // its source, and sending it again cannot help.
  void MarkBodyChanged() { last_.body_changed = true; }

  // Why the last request failed, in one line: the service's status, error
  // code and message ("403 Forbidden, AccessDenied: Access Denied"), or the
  // socket's error ("10060,Connection timed out").
  std::string FailureText() const;

  // The request date for a request prepared now (version 2).
  std::string RequestDate() const;
  // The complete "Authorization: AWS id:signature" header line.
  std::string BuildAuthorization(const std::string& verb, const std::string& content_md5,
                                 const std::string& content_type, const std::string& date,
                                 const std::string& resource) const;

 private:
  // What a request carries beyond its verb, target and body, and what
  // answers it: headers (the x-amz-* ones signed), and the statuses that
  // are success (200 when none are named).
  struct Extras {
    Headers headers;
    std::vector<int> accept;
    int header_wait_ms = 0;  // 0: the time-out
  };
  // What an upload's body is, as the headers carry it.
  struct BodyDigests {
    std::string md5_hex, md5_base64, sha256_hex;
  };
  // What the reply to one attempt said beyond its status.
  struct Reply {
    std::vector<std::string> headers;
    std::string error_code, region, server_time;
  };

  bool Perform(const std::string& verb, const std::string& bucket, const std::string& object,
               const Query& query, const std::string& content_type, TransferStream* body,
               const Extras& extras, std::string* reply);
  // One request, as it stands (s3request.cpp).
  bool PerformOnce(const std::string& verb, const std::string& bucket, const std::string& object,
                   const Query& query, const std::string& content_type, TransferStream* body,
                   const BodyDigests& digests, const Extras& extras, std::string* reply,
                   Reply& said);
  BodyDigests Digests(TransferStream* body);
  // Whether `body`, read once more, differs from its known digests.
  bool BodyChangedAtSource(TransferStream& body);
  // Whether a refused request should be sent again, signed otherwise now.
  bool SwitchOnRefusal(const Reply& said);
  // Takes the service's time from a RequestTimeTooSkewed; false without one.
  bool CorrectClock(const Reply& said);
  // The time a request is signed with: the local clock, corrected.
  LocalTime SigningTime() const;
  // The "Authorization: AWS id:signature" line of a version-2 string to sign.
  std::string AuthorizationFor(const std::string& string_to_sign) const;
  // The version-4 signing key of `day` and the region in use, derived once.
  std::string SigningKey(const std::string& day);
  void Note(const std::string& line);
  void Forward(TTCPBlockSocket& sender, THookSocketReason reason, const std::string& value);

  S3Outcome last_;
  std::string access_key_id_;
  std::string secret_key_;  // never shown, logged or copied elsewhere
  std::string scheme_ = "http://";
  std::string host_;
  std::string ca_file_;
  int timeout_ms_ = 90000;
  Clock clock_;
  S3Options options_;
  bool v4_ = false;  // signing with version 4 now
  std::string region_ = "us-east-1";
  bool region_switched_ = false;
  long long clock_offset_ = 0;
  bool clock_doubted_ = false;  // the service still finds the clock wrong
  std::string signing_key_day_, signing_key_region_,
      signing_key_;  // derived once per day and region
  std::shared_ptr<BandwidthLimiter> limiter_;
  TransferStream* download_target_ = nullptr;  // a streamed download in flight
  std::string download_etag_;  // the ETag of the object whose bytes the target holds
  std::optional<std::pair<uint64_t, uint64_t>> range_;  // the bytes a ranged GET asks for
  bool download_restart_ = false;  // a resumed download met another object: start again
  std::shared_ptr<TlsReuse> tls_reuse_ = std::make_shared<TlsReuse>();  // one TLS set-up a run
  std::function<void(const RetryEvent&)> on_retry_;
  std::function<void(std::chrono::milliseconds)> wait_;
  std::mt19937 random_{std::random_device{}()};
  std::atomic<unsigned> aborts_{0};  // AbortTransfer calls, so that a retry knows of them
  std::mutex mutex_;                 // guards http_, on_status_, status_owner_ and notes_
  std::unique_ptr<THTTPSend> http_;
  StatusHandler on_status_;
  const void* status_owner_ = nullptr;
  std::vector<std::string> notes_;
};

}  // namespace kestrune
