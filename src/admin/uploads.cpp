// uploads: the multipart uploads the bucket keeps open, and their end.
#include <ostream>

#include "admin/admin.h"
#include "s3/multipart.h"

namespace kestrune::admin {

// Lists each multipart upload that c.bucket keeps open and, when r.abort is set, aborts those that
// are old enough. It returns kBadRequest when no listing can be had, kFailed when any abort
// failed, and kOk otherwise.
int Uploads(const Context& c, const UploadsRequest& r, std::ostream& out, std::ostream& err) {
  std::vector<s3::OpenUpload> open;
  s3::Answer answer = s3::ListOpenUploads(*c.s3, c.bucket, "", open);
  // kUnsupported is told apart from other failures so that the message blames the service rather
  // than the bucket; both cases end the same way.
  if (answer == s3::Answer::kUnsupported) {
    err << "kestrune-admin: the service does not list open uploads (" << c.s3->FailureText()
        << ")\n";
    return kBadRequest;
  }
  if (answer != s3::Answer::kDone) {
    err << "kestrune-admin: the open uploads of " << c.bucket
        << " could not be listed: " << c.s3->FailureText() << "\n";
    return kBadRequest;
  }
  int failed = 0, aborted = 0;
  for (const s3::OpenUpload& u : open) {
    // The age is in whole hours, truncated: an upload started 7 199 s before c.now gives 1. An
    // upload with no start time (initiated 0 or less) gets -1 and prints "started ?".
    long long hours = u.initiated > 0 ? (static_cast<long long>(c.now) - u.initiated) / 3600 : -1;
    out << u.key << "  "
        << (hours >= 0 ? "started " + std::to_string(hours) + " h ago" : "started ?") << "  id "
        << u.upload_id;
    // A young upload may be a shop's in flight: it goes only when asked for.
    if (r.abort && (r.older_than_hours == 0 || hours >= r.older_than_hours)) {
      // With older_than_hours 0, every listed upload goes, even one of unknown age. Otherwise -1
      // never reaches a positive threshold, so an upload of unknown age stays.
      if (s3::AbortUpload(*c.s3, c.bucket, u.key, u.upload_id) == s3::Answer::kDone) {
        out << "  aborted";
        ++aborted;
      } else {
        out << "  NOT aborted: " << c.s3->FailureText();
        // A failed abort does not stop the loop; the rest are still tried, and this count alone
        // turns the result into kFailed.
        ++failed;
      }
    }
    out << "\n";
  }
  // For example, 3 listed and 1 aborted prints "3 open uploads, 1 aborted".
  out << open.size() << " open upload" << (open.size() == 1 ? "" : "s");
  if (r.abort) out << ", " << aborted << " aborted";
  out << "\n";
  return failed > 0 ? kFailed : kOk;
}

}  // namespace kestrune::admin
