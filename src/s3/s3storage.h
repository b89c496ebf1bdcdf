// TS3Storage: the program's S3 client. One object serves the whole process;
// it is created at start-up and performs one request at a time, each over a
// connection of its own. Operations never throw; they return a success flag.
//
// Threads: operations run on the caller's thread (the transfer thread for
// uploads, the UI thread for listings and deletions, never overlapping).
// AbortTransfer, SetOnStatus and ClearOnStatus may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "s3/streams.h"
#include "transport/http_client.h"

namespace kestrune {

// How requests are signed and addressed; set once at start-up.
struct S3Options {
  enum class Signature { kV2, kV4, kAuto };
  Signature signature = Signature::kV2;
  std::string region = "us-east-1";
  bool virtual_host = false;      // bucket.host/key instead of host/bucket/key
  bool unsigned_payload = false;  // version 4 over https: UNSIGNED-PAYLOAD, no hashing pass
};

class TS3Storage {
 public:
  using Query = std::vector<std::pair<std::string, std::string>>;

  using Clock = std::function<LocalTime()>;
  using StatusHandler =
      std::function<void(TTCPBlockSocket& sender, THookSocketReason reason, const std::string& value)>;

  // Keeps the access key id; the secret goes to the module's one secret-key
  // slot, which the most recently constructed client sets. `host` is the
  // S3 service host, optionally with ":port".
  TS3Storage(std::string access_key_id, const std::string& secret_key, std::string host,
             Clock clock);
  ~TS3Storage();
  TS3Storage(const TS3Storage&) = delete;
  TS3Storage& operator=(const TS3Storage&) = delete;

  // Uploads the whole stream, from its start. Success: reason phrase "OK".
  bool PutObject(const std::string& bucket, const std::string& object, TransferStream& source,
                 bool is_binary);
  // Appends the object's bytes to `target` on success; leaves it untouched otherwise.
  bool GetObject(const std::string& bucket, const std::string& object, TransferStream& target);
  // Replaces `target` with the listing document of the keys that begin with
  // `prefix`, starting after `marker` when one is given.
  bool ListObjects(const std::string& bucket, std::string& target, const std::string& prefix,
                   const std::string& marker = "");
  // Deletes one object, or the bucket when `object` is empty. Success: status 204.
  bool DeleteObject(const std::string& bucket, const std::string& object);
  // Cuts the connection of the request in flight, if any.
  void AbortTransfer();

  // "https://" when true, else "http://". Callers set it before every operation.
  void SetUseSSL(bool use_ssl);
  void SetOptions(const S3Options& options);
  // One line for each switch made on the service's word (to version 4, to
  // another region), for the run log; each is taken once.
  std::vector<std::string> TakeNotes();
  // The signature version and region the client uses now.
  bool SigningV4() const { return v4_; }
  const std::string& Region() const { return region_; }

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

  // The reply of the last failed request: "Http Result: " + reason phrase,
  // then the lines of the reply's body. Empty after a success.
  std::vector<std::string> LastResult;
  // The socket's error of the last request ("10091,certificate verify
  // failed ..."), empty when it ended without one.
  std::string LastSocketError;
  // The status code of the last reply; 0 when none came.
  int LastStatusCode = 0;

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
  enum class Verdict { kReasonOk, kStatus204 };
  // One operation: a request, and once more when the service's reply says
  // how to sign it (version 4, another region). Returns the success flag;
  // `reply` receives the body of a successful reply.
  bool Perform(const std::string& verb, const std::string& bucket, const std::string& object,
               const Query& query, const std::string& content_type, TransferStream* body,
               Verdict verdict, std::string* reply);
  // One request, as it stands.
  bool PerformOnce(const std::string& verb, const std::string& bucket, const std::string& object,
                   const Query& query, const std::string& content_type, TransferStream* body,
                   Verdict verdict, std::string* reply, std::vector<std::string>& reply_headers);
  // Whether a refused request should be sent again, signed otherwise now.
  bool SwitchOnRefusal(const std::vector<std::string>& reply_headers);
  // The payload hash of version 4 for this body.
  std::string PayloadHash(TransferStream* body);
  void Note(const std::string& line);
  void Forward(TTCPBlockSocket& sender, THookSocketReason reason, const std::string& value);

  std::string access_key_id_;
  std::string scheme_ = "http://";
  std::string host_;
  std::string ca_file_;
  int timeout_ms_ = 90000;
  Clock clock_;
  S3Options options_;
  bool v4_ = false;  // signing with version 4 now
  std::string region_ = "us-east-1";
  std::string signing_key_day_, signing_key_region_, signing_key_;  // derived once per day and region
  std::mutex mutex_;  // guards http_, on_status_, status_owner_ and notes_
  std::unique_ptr<THTTPSend> http_;
  StatusHandler on_status_;
  const void* status_owner_ = nullptr;
  std::vector<std::string> notes_;
};

}  // namespace kestrune
