// protect: the bucket set up so that a shop's key, stolen with its PC,
// cannot destroy what it uploaded: Object Lock with a default retention,
// versioning, and a policy that leaves deleting to the office.
#include <iostream>

#include "admin/admin.h"
#include "admin/policy.h"
#include "admin/policy_json.h"
#include "platform/text.h"
#include "platform/xml.h"
#include "s3/object_lock.h"

namespace kestrune::admin {

namespace {

// The body of the versioning request. A dry run prints it as is, and Run sends it before the
// default retention is set.
constexpr char kVersioningOn[] =
    "<VersioningConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
    "<Status>Enabled</Status></VersioningConfiguration>";

// The text of the first element named `name` in `xml`; "" when none.
std::string ElementText(const std::string& xml, const std::string& name) {
  // Any parse or selection failure yields "", so a reply that is not XML reads the same as a
  // missing element. ReadBack then reports versioning as not holding.
  try {
    XmlDocument doc = XmlDocument::LoadString(xml);
    // `name` goes into the XPath text as is. local-name() matches the element whatever namespace
    // prefix the reply uses.
    std::vector<XmlNode> nodes = doc.Select("//*[local-name()='" + name + "']", "", "");
    return nodes.empty() ? "" : text::Trim(nodes[0].Text());
  } catch (const std::exception&) {
    return "";
  }
}

// Ranks modes so Run can refuse to weaken a lock: COMPLIANCE 2, GOVERNANCE 1, anything else 0,
// including an empty default. Example: a bucket at GOVERNANCE against a request for COMPLIANCE
// gives 1 > 2, which is false, so the request goes ahead.
int Strength(const std::string& mode) {
  return mode == "COMPLIANCE" ? 2 : mode == "GOVERNANCE" ? 1 : 0;
}

// The context, request and streams are held by reference and must outlive Run. policy_ is its own
// copy, which WritePolicy may loosen and which ReadBack then compares against.
class Protector {
 public:
  Protector(const Context& c, const ProtectRequest& r, std::ostream& out, std::ostream& err)
      : c_(c), r_(r), out_(out), err_(err) {
    policy_.bucket = c.bucket;
    policy_.admins = r.admins;
    policy_.shops = r.shops;
    policy_.per_object_retention = r.per_object_retention;
    policy_.per_folder = r.per_folder;
    policy_.chunks = r.chunks;
  }

  // The order is: read or make the lock, refuse to weaken it, versioning, default retention,
  // policy, read-back. A failure at any step stops the steps after it. A dry run only prints the
  // requests and sends none.
  int Run() {
    if (r_.dry_run) {
      out_ << "PUT /" << c_.bucket
           << " with x-amz-bucket-object-lock-enabled: true (when it is missing)\n"
           << "PUT /" << c_.bucket << "?versioning\n"
           << kVersioningOn << "\n"
           << "PUT /" << c_.bucket << "?object-lock\n"
           << s3::LockConfigurationXml(r_.mode, r_.days) << "\n"
           << "PUT /" << c_.bucket << "?policy\n"
           << BucketPolicy(policy_);
      return kOk;
    }
    std::optional<s3::LockConfiguration> lock = ReadLock();
    if (!lock) return kFailed;
    // A bucket at COMPLIANCE 30 with a request for GOVERNANCE 365 is refused (2 > 1). GOVERNANCE
    // 30 to GOVERNANCE 10 is refused (same mode, 30 > 10). GOVERNANCE 10 to GOVERNANCE 30
    // proceeds.
    if (Strength(lock->default_mode) > Strength(r_.mode) ||
        (lock->default_mode == r_.mode && lock->default_days > r_.days)) {
      err_ << "kestrune-admin: bucket " << c_.bucket << " already locks new objects "
           << lock->default_mode << " for " << lock->default_days << " days; " << r_.mode << " for "
           << r_.days << " days would weaken it (protect never does)\n";
      return kBadRequest;
    }
    if (!Step("turn versioning on", "PUT", {{"versioning", ""}}, kVersioningOn)) return kFailed;
    if (!Step("set the default retention", "PUT", {{"object-lock", ""}},
              s3::LockConfigurationXml(r_.mode, r_.days))) {
      // The hint about a bucket made without Object Lock is printed only when the lock read
      // earlier said the lock is not enabled.
      if (!lock->enabled) {
        err_ << "kestrune-admin: bucket " << c_.bucket
             << " was made without Object Lock, and this service does not turn it on later: "
                "protect a new "
                "bucket (--bucket NAME)\n";
      }
      return kFailed;
    }
    if (!WritePolicy()) return kFailed;
    // The read-back's verdict becomes the exit status, so a run whose writes were all accepted
    // still fails when the service reads back otherwise.
    return ReadBack();
  }

 private:
  // The bucket's lock, making the bucket (with a lock) when it is missing.
  std::optional<s3::LockConfiguration> ReadLock() {
    std::string reply;
    // A reply that does not parse as a lock configuration gives nothing, and Run stops with
    // kFailed.
    if (c_.s3->Request("GET", c_.bucket, "", {{"object-lock", ""}}, {}, "", &reply)) {
      std::optional<s3::LockConfiguration> lock = s3::ParseLockConfiguration(reply);
      if (!lock) err_ << "kestrune-admin: the lock of bucket " << c_.bucket << " does not read\n";
      return lock;
    }
    std::string why = c_.s3->FailureText();
    // Only a 404 that names NoSuchBucket makes the bucket. The lock header is sent with the
    // creation itself, because the code's own message says this service does not turn the lock on
    // later.
    if (c_.s3->LastStatusCode() == 404 && text::Contains(why, "NoSuchBucket")) {
      // A bucket outside the first region names its region when it is made.
      std::string body =
          c_.s3->Region().empty() || c_.s3->Region() == "us-east-1"
              ? ""
              : "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                "<LocationConstraint>" +
                    c_.s3->Region() + "</LocationConstraint></CreateBucketConfiguration>";
      if (!c_.s3->Request("PUT", c_.bucket, "", {}, {{"x-amz-bucket-object-lock-enabled", "true"}},
                          body, nullptr)) {
        err_ << "kestrune-admin: bucket " << c_.bucket
             << " cannot be made: " << c_.s3->FailureText() << "\n";
        return std::nullopt;
      }
      out_ << "Made bucket " << c_.bucket << " with Object Lock\n";
      // A new bucket reports its lock enabled, with no default mode and 0 days. Strength("") is 0,
      // so any requested mode passes Run's weakening check.
      return s3::LockConfiguration{true, "", 0};
    }
    // Any other 404 gives an empty configuration. Its empty mode ranks 0, so Run proceeds.
    if (c_.s3->LastStatusCode() == 404) return s3::LockConfiguration{};  // a bucket without a lock
    err_ << "kestrune-admin: the lock of bucket " << c_.bucket << " cannot be read: " << why
         << "\n";
    return std::nullopt;
  }

  // Only 200 or 204 count as success. On failure, `what` and the service's failure text go to err,
  // and the caller stops.
  bool Step(const std::string& what, const std::string& verb, const TS3Storage::Query& query,
            const std::string& body) {
    if (c_.s3->Request(verb, c_.bucket, "", query, {}, body, nullptr, {200, 204})) return true;
    err_ << "kestrune-admin: cannot " << what << " on bucket " << c_.bucket << ": "
         << c_.s3->FailureText() << "\n";
    return false;
  }

  // Each retry first clears one option it checks for, so the recursion ends after at most two
  // retries. Policy variables are dropped first, then the newer actions; a third 400 is reported
  // as a failure.
  bool WritePolicy() {
    if (c_.s3->Request("PUT", c_.bucket, "", {{"policy", ""}}, {}, BucketPolicy(policy_), nullptr,
                       {200, 204}))
      return true;
    // With per_folder on, a 400 is first taken as a refusal of the variables. If the retry also
    // gets 400, the next branch drops the newer actions.
    if (policy_.per_folder && c_.s3->LastStatusCode() == 400) {
      // Policy variables are not taken everywhere (Ceph's gateway refuses them).
      out_ << "The service refuses policy variables (" << c_.s3->FailureText()
           << "): shop keys are not limited to their own folders\n";
      policy_.per_folder = false;
      return WritePolicy();
    }
    if (!policy_.only_common_actions && c_.s3->LastStatusCode() == 400) {
      // A service refuses a policy that names an action it does not have
      // (Ceph's gateway: 400 InvalidArgument); it has no such request either.
      std::string names;
      // Joins the names with ", ", e.g. {"a", "b"} gives "a, b".
      for (const std::string& a : NewerServiceActions()) names += (names.empty() ? "" : ", ") + a;
      out_ << "The service does not know some actions (" << c_.s3->FailureText()
           << "); the policy is written without " << names << "\n";
      policy_.only_common_actions = true;
      return WritePolicy();
    }
    err_ << "kestrune-admin: cannot write the policy of bucket " << c_.bucket << ": "
         << c_.s3->FailureText() << "\n";
    return false;
  }

  // Every check prints a holds or DOES NOT HOLD line, and any false one clears `all`. So each
  // claim is listed even after one fails, and the result is kFailed when any check fails.
  int ReadBack() {
    bool all = true;
    auto say = [&](bool holds, const std::string& what) {
      out_ << (holds ? "holds:          " : "DOES NOT HOLD:  ") << what << "\n";
      all &= holds;
    };
    std::string reply;
    bool read = c_.s3->Request("GET", c_.bucket, "", {{"versioning", ""}}, {}, "", &reply);
    // A failed request, or a reply without a Status of Enabled, counts as versioning not holding.
    say(read && ElementText(reply, "Status") == "Enabled", "versioning is on");
    reply.clear();
    read = c_.s3->Request("GET", c_.bucket, "", {{"object-lock", ""}}, {}, "", &reply);
    std::optional<s3::LockConfiguration> lock =
        read ? s3::ParseLockConfiguration(reply) : std::nullopt;
    // Mode and days must both match exactly. When the mode differs, the line names the bucket's
    // own mode, e.g. "(the bucket says COMPLIANCE)", or "no default" when it has none.
    say(lock && lock->enabled && lock->default_mode == r_.mode && lock->default_days == r_.days,
        "every new object is locked " + r_.mode + " for " + std::to_string(r_.days) + " days" +
            (lock && lock->enabled && lock->default_mode != r_.mode
                 ? " (the bucket says " +
                       (lock->default_mode.empty() ? "no default" : lock->default_mode) + ")"
                 : ""));
    reply.clear();
    // The whole policy, compared as JSON: a statement that reads back with
    // another action, principal or condition does not hold.
    read = c_.s3->Request("GET", c_.bucket, "", {{"policy", ""}}, {}, "", &reply);
    std::optional<JsonValue> found = read ? ParseJson(reply) : std::nullopt;
    // The expected text is rebuilt from policy_ after WritePolicy's fallbacks, so a limit dropped
    // there is not reported as a difference.
    std::optional<JsonValue> written = ParseJson(BucketPolicy(policy_));
    std::vector<std::string> differences;
    // When either side does not parse, differences stays empty and each statement is judged only
    // by whether the reply parsed.
    if (found && written) differences = PolicyDifferences(*written, *found);
    for (const PolicyStatement& s : PolicyStatements(policy_)) {
      // A statement holds only when no difference line begins with its sid followed by a colon.
      bool same = std::none_of(differences.begin(), differences.end(), [&](const std::string& d) {
        return text::StartsWith(d, s.sid + ":");
      });
      say(found.has_value() && same, s.summary);
    }
    if (!found) {
      say(false, "the policy reads back as JSON" +
                     (read ? std::string() : " (" + c_.s3->FailureText() + ")"));
    }
    for (const std::string& d : differences) {
      // Statements the service returns that this policy does not contain each fail the read-back.
      if (d.find(": not written here") != std::string::npos) say(false, "no other statement: " + d);
    }
    return all ? kOk : kFailed;
  }

  const Context& c_;
  const ProtectRequest& r_;
  std::ostream& out_;
  std::ostream& err_;
  PolicyRequest policy_;
};

}  // namespace

// Any exception thrown during the run, such as from the XML reader or a request, is reported and
// becomes kFailed.
int Protect(const Context& c, const ProtectRequest& r, std::ostream& out, std::ostream& err) {
  try {
    return Protector(c, r, out, err).Run();
  } catch (const std::exception& e) {
    err << "kestrune-admin: " << e.what() << "\n";
    return kFailed;
  }
}

}  // namespace kestrune::admin
