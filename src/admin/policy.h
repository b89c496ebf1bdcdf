// The bucket policy that kestrune-admin protect writes: the office may do
// anything; shop keys may put (only giving the bucket's owner full
// control), read set records, list and abort their uploads, and nothing
// else; nobody but the office deletes an object or a version, bypasses a
// governance lock, sets a legal hold, an ACL or tags, or changes any of the
// bucket's settings. Its size does not grow with the number of shops. Pure.
#pragma once

#include <string>
#include <vector>

namespace kestrune::admin {

struct PolicyRequest {
  std::string bucket;
  // The office's principals (ARNs). On AWS, an IAM user's ARN and its
  // account's root ARN: a Deny with NotPrincipal exempts a user only
  // together with its account.
  std::vector<std::string> admins;
  // The shops' principals: one ARN for every shop user (an account's root
  // on AWS, "arn:aws:iam:::root" for a Ceph gateway's default tenant), or
  // a list.
  std::vector<std::string> shops;
  // Shop keys lock what they write themselves (ObjectLock GOVERNANCE or
  // COMPLIANCE), so they may set retention: also on junk, for years.
  bool per_object_retention = false;
  // Each shop user is named as its folder code and may write only there
  // (policy variables: not every service takes them).
  bool per_folder = false;
  // Shops send pieces in chunks (ChunkMiB): a chunk and the completion are
  // puts without an ACL of their own (the ACL goes with the upload's start),
  // so a put is refused only when it names an ACL other than the owner's.
  bool chunks = false;
  // Leave out the actions of NewerServiceActions, for a service that
  // refuses a policy naming them (and has no such requests).
  bool only_common_actions = false;
};

// Bucket settings that AWS has and older services (Ceph's gateway 16) do not
// know, not even by name in a policy: bucket encryption, ownership,
// inventory, analytics, metrics and intelligent tiering.
std::vector<std::string> NewerServiceActions();

struct PolicyStatement {
  std::string sid;
  std::string summary;  // what it holds, in a line
};

// The statements the policy holds, in its order.
std::vector<PolicyStatement> PolicyStatements(const PolicyRequest& r);
// The policy document, JSON.
std::string BucketPolicy(const PolicyRequest& r);

}  // namespace kestrune::admin
