// prune: old backups removed from the office, version by version, by a
// rule that what a stolen shop key can upload cannot turn against the real
// backups (version_prune.h).
#include <algorithm>
#include <iostream>
#include <map>
#include <set>

#include "admin/admin.h"
#include "admin/backups.h"
#include "app/command_line.h"
#include "catalogue/remote_folder.h"
#include "catalogue/version_prune.h"
#include "catalogue/versions.h"
#include "platform/text.h"

namespace kestrune::admin {

namespace {

// The retention rule is built once from the request and the context, then applied to each folder
// in turn.
class Pruner {
 public:
  Pruner(const Context& c, const PruneRequest& r, std::ostream& out, std::ostream& err)
      : c_(c), r_(r), out_(out), err_(err) {
    rule_.retention.now = c.now;
    rule_.retention.keep_days = r.keep_days;
    rule_.retention.keep_newest = r.keep_newest;
    rule_.retention.daily = r.keep_daily;
    rule_.retention.weekly = r.keep_weekly;
    rule_.retention.monthly = r.keep_monthly;
    rule_.retention.yearly = r.keep_yearly;
    rule_.health = c.health;
  }

  int Run() {
    std::vector<std::string> prefixes;
    try {
      for (const std::string& f : r_.folders) prefixes.push_back(FolderPrefix(f));
      if (r_.all) {
        // With "/" as the delimiter, each common prefix is one top-level folder, still ending in
        // "/".
        ListFolderPages(*c_.s3, c_.bucket, "", {"/", true}, [&](ListingPage& page) {
          for (std::string& p : page.common_prefixes) prefixes.push_back(std::move(p));
        });
      }
    } catch (const CommandError& e) {
      err_ << "kestrune-admin: " << e.message << "\n";
      return e.status;
    } catch (const std::exception& e) {
      err_ << "kestrune-admin: " << ListingFailureText(e) << "\n";
      return kFailed;
    }
    // One folder's failure does not stop the rest. It only clears `clean`, which makes the exit
    // status kFailed.
    bool clean = true;
    size_t blocked = 0, versions = 0;
    for (const std::string& prefix : prefixes) {
      clean &= PruneFolder(prefix, blocked, versions);
    }
    // For example, one folder with three versions deleted prints "1 folder, 3 versions deleted, 0
    // not pruned".
    out_ << prefixes.size() << " folder" << (prefixes.size() == 1 ? "" : "s") << ", " << versions
         << " version" << (versions == 1 ? "" : "s") << (r_.dry_run ? " to delete, " : " deleted, ")
         << blocked << " not pruned\n";
    return clean ? kOk : kFailed;
  }

 private:
  bool PruneFolder(const std::string& prefix, size_t& blocked, size_t& deleted) {
    // Prefixes end in "/", which is dropped for display: "abc/" becomes "abc".
    std::string folder = ShowableText(prefix.substr(0, prefix.size() - 1));
    VersionPrunePlan plan;
    try {
      // Each record read as it was first written: it says what its backup is.
      FolderJudgement j = JudgeBackups(c_, prefix, true, err_);
      std::map<std::string, PieceSet> records;
      for (const JudgedBackup& b : j.backups) {
        // Only backups whose record could be read go into the map, keyed by their base name.
        if (b.record) records[b.summary.base] = *b.record;
      }
      plan = PlanVersionPrune(j.versions, prefix, records, rule_);
    } catch (const CommandError& e) {
      err_ << "kestrune-admin: " << folder << ": " << e.message << "\n";
      return false;
    }
    // Any blocking reason stops the whole folder before a single delete is sent. The folder counts
    // once toward `blocked`.
    if (!plan.retention.blocked.empty()) {
      ++blocked;
      for (const std::string& why : plan.retention.blocked)
        out_ << folder << ": NOT PRUNED: " << ShowableText(why) << "\n";
      out_ << folder << ": nothing is deleted while this stands; kestrune-admin accept " << folder
           << " NUMBER says an anomalous backup is genuine\n";
      return false;
    }
    for (const RetentionPlan::Kept& k : plan.retention.kept) {
      // Outside a dry run, only backups kept because their verification failed are listed.
      if (r_.dry_run || k.why.find("verification failed") != std::string::npos)
        out_ << folder << ": keeps " << k.base << " (" << k.why << ")\n";
    }
    if (r_.dry_run) {
      for (const std::string& base : plan.removed)
        out_ << folder << ": would remove " << base << "\n";
      // A dry run counts the versions it would delete and sends no request.
      deleted += plan.deletes.size();
      return true;
    }
    // A key whose version could not be deleted keeps its delete markers:
    // none is removed while a version under it remains.
    std::set<std::string> held;
    size_t done = 0;
    bool all = true;
    for (const ObjectVersion& v : plan.deletes) {
      // Once one version of a key fails, the key's later entries are skipped. They count neither
      // as done nor as new failures.
      if (held.count(v.object.key)) continue;
      TS3Storage::Headers headers;
      if (r_.bypass_governance) headers.push_back({"x-amz-bypass-governance-retention", "true"});
      // A lambda, so the same request can be sent again after a legal hold is lifted.
      auto remove = [&] {
        return c_.s3->Request("DELETE", c_.bucket, v.object.key,
                              {{"versionId", v.object.version_id}}, headers, "", nullptr,
                              {204, 200});
      };
      if (remove()) {
        ++done;
        continue;
      }
      std::string why = c_.s3->FailureText();
      // Only a 403 leads to asking about a legal hold. Any other failure is reported at once.
      bool refused = c_.s3->LastStatusCode() == 403;
      // A legal hold keeps a version whatever the retention: whoever wrote
      // it may have set one (a PUT's header suffices on some services).
      bool held_by_law = refused && UnderLegalHold(v.object);
      // The hold is lifted only with lift_holds, and the delete is then retried once. If either
      // step fails, the version is reported as not deleted.
      if (held_by_law && r_.lift_holds && LiftLegalHold(v.object) && remove()) {
        out_ << folder << ": lifted the legal hold of " << ShowableText(KeyName(v.object.key))
             << " (version " << ShowableText(v.object.version_id) << ") and deleted it\n";
        ++done;
        continue;
      }
      err_ << "kestrune-admin: " << folder << ": " << ShowableText(KeyName(v.object.key))
           << " (version " << ShowableText(v.object.version_id) << ") not deleted: " << why
           << (held_by_law ? " (under a legal hold; --lift-holds lifts it)"
               : refused && !r_.bypass_governance
                   ? " (still locked? a GOVERNANCE lock yields to --bypass-governance)"
                   : "")
           << "\n";
      held.insert(v.object.key);
      all = false;
    }
    deleted += done;
    if (plan.removed.empty()) {
      out_ << folder << ": nothing to prune\n";
    } else {
      std::string bases;
      for (const std::string& b : plan.removed) bases += (bases.empty() ? "" : ", ") + b;
      // Example: 2 of 5 versions done prints "partly removed"; 0 prints "could not remove"; all
      // prints "removed".
      out_ << folder << ": "
           << (all         ? "removed "
               : done == 0 ? "could not remove "
                           : "partly removed ")
           << bases << " (" << done << " of " << plan.deletes.size() << " versions)\n";
    }
    return all;
  }

  // A failed request reads as no hold. The status is found by a plain text search of the reply.
  bool UnderLegalHold(const ListedObject& o) {
    std::string reply;
    return c_.s3->Request("GET", c_.bucket, o.key,
                          {{"legal-hold", ""}, {"versionId", o.version_id}}, {}, "", &reply) &&
           text::Contains(reply, "<Status>ON</Status>");
  }
  // True when the PUT is accepted. PruneFolder then learns whether the delete works by retrying
  // it.
  bool LiftLegalHold(const ListedObject& o) {
    return c_.s3->Request(
        "PUT", c_.bucket, o.key, {{"legal-hold", ""}, {"versionId", o.version_id}}, {},
        "<LegalHold "
        "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Status>OFF</Status></LegalHold>",
        nullptr);
  }

  const Context& c_;
  const PruneRequest& r_;
  std::ostream& out_;
  std::ostream& err_;
  VersionPruneRule rule_;
};

}  // namespace

int Prune(const Context& c, const PruneRequest& r, std::ostream& out, std::ostream& err) {
  return Pruner(c, r, out, err).Run();
}

// Writes an acceptance object beside the folder's backups marking one numbered backup as genuine.
// A backup with overwritten keys is refused instead.
int Accept(const Context& c, const std::string& folder_code, const std::string& number,
           std::ostream& out, std::ostream& err) {
  try {
    std::string prefix = FolderPrefix(folder_code);
    std::vector<JudgedBackup> backups = JudgeBackups(c, prefix, true, err).backups;
    const JudgedBackup* b = &BackupNumbered(backups, number, prefix);
    if (!b->tampering.empty()) {
      throw CommandError{kFailed, b->summary.base + " has keys written over (" +
                                      b->tampering.front().why +
                                      "): tampering is not accepted; verify and restore read its "
                                      "first versions"};
    }
    std::string key = prefix + AcceptanceName(b->summary.base);
    std::time_t now = c.now;
    // The body records the acceptance time taken from the context's clock, not the machine's.
    std::string body = "accepted by the office at " + S3Time(now) + "\n";
    if (!c.s3->Request("PUT", c.bucket, key, {}, {}, body, nullptr)) {
      throw CommandError{kFailed, "cannot write " + key + ": " + c.s3->FailureText()};
    }
    out << "Accepted " << b->summary.base << " of " << ShowableText(prefix) << " as genuine ("
        << key << ")";
    if (!b->anomalies.empty()) out << "; it was marked: " << b->anomalies.front();
    out << "\n";
    return kOk;
  } catch (const CommandError& e) {
    err << "kestrune-admin: " << e.message << "\n";
    return e.status;
  }
}

}  // namespace kestrune::admin
