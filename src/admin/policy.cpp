/*
 * Builds one ordered list of statements from a PolicyRequest and renders it two ways: as Sid and
 * summary pairs, or as the policy's JSON text. Both renderings go through Build, so they list the
 * same statements in the same order. Allow statements give the office every action and give shops
 * puts, reads of set records and listing. Deny statements with NotPrincipal set to the admins hold
 * everyone else back. The request's four flags change which resources, actions, conditions and
 * statements appear.
 */
#include "admin/policy.h"

#include "admin/backups.h"

namespace kestrune::admin {

namespace {

// Mirrors one JSON statement. not_principal renders the principals as NotPrincipal, which exempts
// them from the statement. not_resource likewise turns Resource into NotResource, so the statement
// covers everything except the listed resources.
struct Statement {
  std::string sid, summary, effect;
  bool not_principal = false;
  std::vector<std::string> principals;  // empty: "*"
  std::vector<std::string> actions;
  std::vector<std::string> resources;
  bool not_resource = false;
  std::string condition;  // a JSON object, or ""
};

// Joins the items, each through JsonText, with ", " between them inside brackets; an empty list
// gives "[]".
std::string List(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + JsonText(items[i]);
  return out + "]";
}

std::vector<Statement> Build(const PolicyRequest& r) {
  const std::string bucket = "arn:aws:s3:::" + r.bucket;
  const std::string objects = bucket + "/*";
  const std::string own = r.per_folder ? bucket + "/${aws:username}/*" : objects;
  // What the uploader does, and no more: it never downloads a piece; it
  // reads set records only, on its first run after an upgrade, to learn
  // what earlier runs packed.
  std::vector<std::string> shop_object_actions = {"s3:PutObject", "s3:AbortMultipartUpload",
                                                  "s3:ListMultipartUploadParts"};
  // s3:PutObjectRetention goes into exactly one of the two lists: the shops' actions here when
  // per_object_retention is set, otherwise office_only below.
  if (r.per_object_retention) shop_object_actions.push_back("s3:PutObjectRetention");
  // Everything that deletes, unlocks or holds a version, says who may read
  // or change an object, or changes the bucket: the office's alone, named
  // one by one (a Deny with NotAction is taken and ignored by Ceph's
  // gateway). A service that lacks an action refuses it anyway.
  std::vector<std::string> office_only = {"s3:DeleteObject",
                                          "s3:DeleteObjectVersion",
                                          "s3:BypassGovernanceRetention",
                                          "s3:PutObjectLegalHold",
                                          "s3:PutObjectAcl",
                                          "s3:PutObjectVersionAcl",
                                          "s3:PutObjectTagging",
                                          "s3:PutObjectVersionTagging",
                                          "s3:DeleteObjectTagging",
                                          "s3:DeleteObjectVersionTagging",
                                          "s3:PutBucketPolicy",
                                          "s3:DeleteBucketPolicy",
                                          "s3:PutBucketAcl",
                                          "s3:PutBucketTagging",
                                          "s3:PutLifecycleConfiguration",
                                          "s3:PutBucketVersioning",
                                          "s3:PutBucketObjectLockConfiguration",
                                          "s3:PutBucketPublicAccessBlock",
                                          "s3:DeleteBucketPublicAccessBlock",
                                          "s3:PutReplicationConfiguration",
                                          "s3:PutBucketNotification",
                                          "s3:PutBucketLogging",
                                          "s3:PutBucketWebsite",
                                          "s3:DeleteBucketWebsite",
                                          "s3:PutBucketCORS",
                                          "s3:PutAccelerateConfiguration",
                                          "s3:PutBucketRequestPayment",
                                          "s3:DeleteBucket"};
  if (!r.per_object_retention) office_only.push_back("s3:PutObjectRetention");
  if (!r.only_common_actions) {
    // Without only_common_actions the newer bucket settings are denied too; with it they are left
    // out entirely, because such a service refuses a policy that names them.
    for (const std::string& a : NewerServiceActions()) office_only.push_back(a);
  }

  std::vector<Statement> s;
  // The admins may do anything on both the bucket and its objects; the Deny statements that follow
  // exempt them through NotPrincipal.
  s.push_back({"OfficeMayDoAnything",
               "the office's keys may do anything",
               "Allow",
               false,
               r.admins,
               {"s3:*"},
               {bucket, objects},
               false,
               ""});
  // The summary is built from the flags; with both per_folder and per_object_retention set it
  // reads "shop keys may put and abort uploads in their own folder, and set retention".
  s.push_back({"ShopsPut",
               std::string("shop keys may put and abort uploads") +
                   (r.per_folder ? " in their own folder" : "") +
                   (r.per_object_retention ? ", and set retention" : ""),
               "Allow",
               false,
               r.shops,
               shop_object_actions,
               {own},
               false,
               ""});
  // Only object names ending in .set are readable by shops, under their own folder when per_folder
  // is set.
  s.push_back({"ShopsReadRecords",
               "shop keys may read set records (what a backup packed), no piece",
               "Allow",
               false,
               r.shops,
               {"s3:GetObject"},
               {(r.per_folder ? bucket + "/${aws:username}" : bucket) + "/*.set"},
               false,
               ""});
  // These are bucket-level actions, so the resource is the bucket's ARN and not its objects.
  s.push_back({"ShopsList",
               "shop keys may list objects, versions and uploads, and read the bucket's lock",
               "Allow",
               false,
               r.shops,
               {"s3:ListBucket", "s3:ListBucketVersions", "s3:ListBucketMultipartUploads",
                "s3:GetBucketObjectLockConfiguration", "s3:GetBucketLocation"},
               {bucket},
               false,
               ""});
  // NotPrincipal with the admins means this Deny reaches every principal except the office,
  // whatever an Allow elsewhere grants.
  s.push_back(
      {"OnlyTheOfficeDeletesOrChangesTheBucket",
       "nobody but the office deletes objects or versions, bypasses governance, sets a legal "
       "hold, an ACL or tags, or changes the bucket's policy, ACL, lifecycle, versioning, lock, "
       "encryption, ownership, public access, replication, notifications, logging, website, "
       "CORS or inventory" +
           std::string(r.per_object_retention ? "" : ", or sets retention"),
       "Deny",
       true,
       r.admins,
       office_only,
       {bucket, objects},
       false,
       ""});
  // Two condition forms. With chunks, a put that names any canned ACL other than
  // bucket-owner-full-control is refused, while a put naming none passes. Without chunks, a put is
  // refused unless its x-amz-acl equals bucket-owner-full-control.
  s.push_back({"PutsGiveTheOwnerFullControl",
               r.chunks
                   ? "a put naming a canned ACL other than bucket-owner-full-control is refused"
                   : "a put without x-amz-acl: bucket-owner-full-control is refused",
               "Deny",
               true,
               r.admins,
               {"s3:PutObject"},
               {objects},
               false,
               r.chunks
                   // Every other canned ACL named: a chunk, which names none, passes
                   // (Ceph's gateway takes neither ...IfExists nor Null here).
                   ? R"({"StringEquals": {"s3:x-amz-acl": ["private", "public-read", )"
                     R"("public-read-write", "authenticated-read", "aws-exec-read", )"
                     R"("bucket-owner-read"]}})"
                   : R"({"StringNotEquals": {"s3:x-amz-acl": "bucket-owner-full-control"}})"});
  // A shop owns what its key wrote, and an owner reads its objects through
  // their ACL whatever the policy allows: only a Deny keeps pieces unread.
  s.push_back({"ShopsReadNoPieces",
               "a shop key reads nothing but set records",
               "Deny",
               true,
               r.admins,
               {"s3:GetObject", "s3:GetObjectVersion"},
               {bucket + "/*.set"},
               true,
               ""});
  // Results of verification are recognised by these three name endings. Shops still put everything
  // else, so only these suffixes are closed to them.
  s.push_back({"OnlyTheOfficeWritesVerifications",
               "only the office writes verification results",
               "Deny",
               true,
               r.admins,
               {"s3:PutObject"},
               {bucket + "/*.verified", bucket + "/*.verify-failed", bucket + "/*.accepted"},
               false,
               ""});
  // NotResource set to the shop's own folder makes this Deny cover every put and abort outside
  // that folder.
  if (r.per_folder) {
    s.push_back({"ShopsWriteOnlyTheirFolder",
                 "a shop key writes nowhere but its own folder",
                 "Deny",
                 true,
                 r.admins,
                 {"s3:PutObject", "s3:AbortMultipartUpload"},
                 {own},
                 true,
                 ""});
  }
  // A gateway may take "every user of a tenant" to include the anonymous one.
  s.push_back({"NoAnonymousAccess",
               "anonymous requests are refused",
               "Deny",
               false,
               {},
               {"s3:*"},
               {bucket, objects},
               false,
               R"({"StringEquals": {"aws:username": "anonymous"}})"});
  // The order built here is the order PolicyStatements reports and BucketPolicy writes.
  return s;
}

}  // namespace

// Appended to office_only in Build unless only_common_actions is set.
std::vector<std::string> NewerServiceActions() {
  return {"s3:PutEncryptionConfiguration", "s3:PutBucketOwnershipControls",
          "s3:PutInventoryConfiguration",  "s3:PutAnalyticsConfiguration",
          "s3:PutMetricsConfiguration",    "s3:PutIntelligentTieringConfiguration"};
}

// Keeps only each statement's Sid and summary, in Build's order.
std::vector<PolicyStatement> PolicyStatements(const PolicyRequest& r) {
  std::vector<PolicyStatement> out;
  for (const Statement& s : Build(r)) out.push_back({s.sid, s.summary});
  return out;
}

// The Version string is the fixed policy-language version that services expect; it is not derived
// from anything here.
std::string BucketPolicy(const PolicyRequest& r) {
  std::string json = "{\n  \"Version\": \"2012-10-17\",\n  \"Statement\": [";
  std::vector<Statement> statements = Build(r);
  for (size_t i = 0; i < statements.size(); ++i) {
    const Statement& s = statements[i];
    // A comma precedes every statement but the first. Empty principals render as "*", others as
    // {"AWS": [...]}. The Condition key appears only when a condition was given.
    json += std::string(i ? "," : "") + "\n    {\"Sid\": " + JsonText(s.sid) +
            ", \"Effect\": " + JsonText(s.effect) + ",\n     \"" +
            (s.not_principal ? "NotPrincipal" : "Principal") +
            "\": " + (s.principals.empty() ? "\"*\"" : "{\"AWS\": " + List(s.principals) + "}") +
            ",\n     \"Action\": " + List(s.actions) + ",\n     \"" +
            (s.not_resource ? "NotResource" : "Resource") + "\": " + List(s.resources) +
            (s.condition.empty() ? "" : ",\n     \"Condition\": " + s.condition) + "}";
  }
  return json + "\n  ]\n}\n";
}

}  // namespace kestrune::admin
