// kestrune-admin's commands: each one's arguments checked and made into its
// request, then run. A refusal names the argument and ends with exit 2.
#include "admin/commands.h"

#include <iostream>
#include <optional>

#include "admin/backups.h"
#include "platform/files.h"
#include "platform/process.h"

namespace kestrune::admin {
namespace {

// The 7-Zip program as the uploader finds it (./7-Zip/7z), else the system's.
std::string SevenZip() {
  // Looks for 7-Zip/7z as ProgramFile resolves it.
  std::string beside = ProgramFile("7-Zip/7z");
  if (files::FileExists(beside)) return beside;
#ifdef _WIN32
  // On Windows the beside path is returned even when no file is there.
  return beside;
#else
  return "/usr/bin/7z";
#endif
}

// Accepts either nothing or exactly "--ini FILE"; anything else is refused.
int RunEncode(Context&, const ProgramSettings&, const std::vector<std::string>& rest) {
  std::string ini;
  if (rest.size() == 2 && rest[0] == "--ini") {
    ini = rest[1];
  } else if (!rest.empty()) {
    return BadRequest("encode: [--ini FILE] only; the credentials come on standard input");
  }
  return Encode(ini, std::cin, std::cout, std::cerr);
}

int RunKeygen(Context&, const ProgramSettings&, const std::vector<std::string>& rest) {
  // `rfind("--", 0) == 0` tests for a leading "--", so an option typed where FILE belongs is
  // refused.
  if (rest.size() != 1 || rest[0].rfind("--", 0) == 0) return BadRequest("keygen FILE");
  return Keygen(rest[0], std::cout, std::cerr);
}

int RunPassword(Context& context, const ProgramSettings&, const std::vector<std::string>& rest) {
  // Exactly two plain arguments; the usage text names --identity, but it is not among `rest` here,
  // and kCommands marks password as needing identities.
  if (rest.size() != 2 || rest[0].rfind("--", 0) == 0 || rest[1].rfind("--", 0) == 0)
    return BadRequest("password FOLDERCODE NUMBER --identity FILE");
  return Password(context, rest[0], rest[1], std::cout, std::cerr);
}

// --versions and --json may come anywhere; exactly one plain argument is the folder code.
int RunList(Context& context, const ProgramSettings&, const std::vector<std::string>& rest) {
  bool json = false, versions = false;
  std::string folder;
  for (const std::string& a : rest) {
    if (a == "--versions") {
      versions = true;
    } else if (a == "--json") {
      json = true;
    } else if (a.rfind("--", 0) == 0 || !folder.empty()) {
      return BadRequest("list: unexpected '" + a + "' (kestrune-admin list --help)");
    } else {
      folder = a;
    }
  }
  if (folder.empty()) return BadRequest("list: which folder code? (kestrune-admin list --help)");
  // The missing-folder check runs first, so "list --versions --json" with no folder reports the
  // missing folder code.
  if (versions && json) return BadRequest("list: --versions has no --json form");
  if (versions) return ListVersionsOf(context, folder, std::cout, std::cerr);
  return List(context, folder, json, std::cout, std::cerr);
}

int RunRestore(Context& context, const ProgramSettings&, const std::vector<std::string>& rest) {
  RestoreRequest r;
  // The 7-Zip path is chosen before parsing; no option here changes it.
  r.seven_zip = SevenZip();
  std::vector<std::string> plain;
  for (size_t k = 0; k < rest.size(); ++k) {
    // A trailing "--to" with no value fails the `k + 1` test and ends in the unknown-option branch
    // below.
    if (rest[k] == "--to" && k + 1 < rest.size()) {
      r.to = rest[++k];
    } else if (rest[k] == "--overwrite") {
      r.overwrite = true;
    } else if (rest[k] == "--at" && k + 1 < rest.size()) {
      // The value is consumed by ++k; the converted time goes into `context.at`, which ListBackups
      // reads to list the backups as they stood then.
      std::optional<std::string> at = AtTime(rest[++k]);
      if (!at) {
        return BadRequest("restore: --at wants \"YYYY-MM-DD HH:MM[:SS]\" (UTC), not '" + rest[k] +
                          "'");
      }
      context.at = *at;
    } else if (rest[k] == "--version" && k + 1 < rest.size()) {
      r.version = rest[++k];
      if (r.version != "first" && r.version != "latest")
        return BadRequest("restore: --version is first or latest, not '" + r.version + "'");
    } else if (rest[k].rfind("--", 0) == 0) {
      return BadRequest("restore: unknown option '" + rest[k] +
                        "' (kestrune-admin restore --help)");
    } else {
      plain.push_back(rest[k]);
    }
  }
  // One or two plain arguments; the second, a number or "latest", becomes `r.which`.
  if (plain.empty() || plain.size() > 2)
    return BadRequest("restore: FOLDERCODE [NUMBER|latest] (kestrune-admin restore --help)");
  r.folder_code = plain[0];
  if (plain.size() == 2) r.which = plain[1];
  return Restore(context, r, std::cout, std::cerr);
}

int RunVerify(Context& context, const ProgramSettings&, const std::vector<std::string>& rest) {
  VerifyRequest r;
  r.seven_zip = SevenZip();
  std::vector<std::string> plain;
  for (size_t k = 0; k < rest.size(); ++k) {
    // --all and a second plain argument conflict; the check after the loop refuses that pair.
    if (rest[k] == "--all") {
      r.which = "all";
    } else if (rest[k] == "--sample" && k + 1 < rest.size()) {
      // A percentage outside 1..99, or anything but digits, is refused.
      std::optional<int> n = Number(rest[++k], 1, 99);
      if (!n)
        return BadRequest("verify: --sample wants a percentage from 1 to 99, not '" + rest[k] +
                          "'");
      r.sample_percent = *n;
    } else if (rest[k].rfind("--", 0) == 0) {
      return BadRequest("verify: unknown option '" + rest[k] + "' (kestrune-admin verify --help)");
    } else {
      plain.push_back(rest[k]);
    }
  }
  // "verify ABCDE 3 --all" is refused here, because `which` is already "all" when two plain
  // arguments arrive.
  if (plain.empty() || plain.size() > 2 || (plain.size() == 2 && r.which == "all"))
    return BadRequest("verify: FOLDERCODE [NUMBER|--all] (kestrune-admin verify --help)");
  r.folder_code = plain[0];
  // A second plain argument replaces whatever `which` defaults to in VerifyRequest.
  if (plain.size() == 2) r.which = plain[1];
  return Verify(context, r, std::cout, std::cerr);
}

// Takes no plain arguments: every token must be one of these options or the value right after one.
int RunReport(Context& context, const ProgramSettings&, const std::vector<std::string>& rest) {
  ReportRequest r;
  for (size_t k = 0; k < rest.size(); ++k) {
    if (rest[k] == "--stale-days" && k + 1 < rest.size()) {
      const std::string& n = rest[++k];
      // At most five digits keeps std::stoi in range (at most 99999); zero is accepted.
      if (n.empty() || n.size() > 5 || n.find_first_not_of("0123456789") != std::string::npos) {
        return BadRequest("report: --stale-days wants a number of days, not '" + n + "'");
      }
      r.stale_days = std::stoi(n);
    } else if (rest[k] == "--html" && k + 1 < rest.size()) {
      r.html = rest[++k];
    } else if (rest[k] == "--json") {
      r.json = true;
    } else if (rest[k] == "--prometheus" && k + 1 < rest.size()) {
      r.prometheus = rest[++k];
    } else if (rest[k] == "--deep") {
      r.deep = true;
    } else {
      return BadRequest("report: unexpected '" + rest[k] + "' (kestrune-admin report --help)");
    }
  }
  return Report(context, r, std::cout, std::cerr);
}

int RunProtect(Context& context, const ProgramSettings& settings,
               const std::vector<std::string>& rest) {
  ProtectRequest r;
  // A positive object_lock_days from the settings is the default, and a later --days replaces it.
  if (settings.object_lock_days > 0) r.days = settings.object_lock_days;
  for (size_t k = 0; k < rest.size(); ++k) {
    if (rest[k] == "--admin" && k + 1 < rest.size()) {
      r.admins.push_back(rest[++k]);
    } else if (rest[k] == "--shops" && k + 1 < rest.size()) {
      r.shops.push_back(rest[++k]);
    } else if (rest[k] == "--mode" && k + 1 < rest.size()) {
      r.mode = rest[++k];
      // The mode is matched case-sensitively.
      if (r.mode != "GOVERNANCE" && r.mode != "COMPLIANCE")
        return BadRequest("protect: --mode is GOVERNANCE or COMPLIANCE, not '" + r.mode + "'");
    } else if (rest[k] == "--days" && k + 1 < rest.size()) {
      std::optional<int> n = Number(rest[++k], 1, 36500);
      if (!n)
        return BadRequest("protect: --days wants a number from 1 to 36500, not '" + rest[k] + "'");
      r.days = *n;
    } else if (rest[k] == "--per-object-retention") {
      r.per_object_retention = true;
    } else if (rest[k] == "--per-folder") {
      r.per_folder = true;
    } else if (rest[k] == "--chunks") {
      r.chunks = true;
    } else if (rest[k] == "--dry-run") {
      r.dry_run = true;
    } else {
      return BadRequest("protect: unexpected '" + rest[k] + "' (kestrune-admin protect --help)");
    }
  }
  // An ARN here is any text that starts with "arn:" and holds no double quote.
  auto arn = [](const std::string& a) {
    return a.rfind("arn:", 0) == 0 && a.find('"') == std::string::npos;
  };
  if (r.admins.empty() || r.shops.empty())
    return BadRequest(
        "protect: --admin ARN and --shops ARN are both needed (kestrune-admin protect --help)");
  // Every entry of both lists is checked, and the first bad one is named.
  for (const auto* list : {&r.admins, &r.shops}) {
    for (const std::string& a : *list) {
      if (!arn(a))
        return BadRequest("protect: '" + a + "' is no ARN (arn:aws:iam::ACCOUNT:user/NAME)");
    }
  }
  return Protect(context, r, std::cout, std::cerr);
}

int RunPrune(Context& context, const ProgramSettings& settings,
             const std::vector<std::string>& rest) {
  PruneRequest r;
  r.keep_daily = settings.keep_daily;
  r.keep_weekly = settings.keep_weekly;
  r.keep_monthly = settings.keep_monthly;
  r.keep_yearly = settings.keep_yearly;
  // keep_days falls back in order: with keep_days 0 and object_lock_days 14 it is 14; with both 0
  // it is 30.
  r.keep_days = settings.keep_days > 0          ? settings.keep_days
                : settings.object_lock_days > 0 ? settings.object_lock_days
                                                : 30;
  for (size_t k = 0; k < rest.size(); ++k) {
    if (rest[k] == "--all") {
      r.all = true;
    } else if (rest[k] == "--bypass-governance") {
      r.bypass_governance = true;
    } else if (rest[k] == "--lift-holds") {
      r.lift_holds = true;
    } else if (rest[k] == "--dry-run") {
      r.dry_run = true;
    } else if ((rest[k] == "--keep-daily" || rest[k] == "--keep-weekly" ||
                rest[k] == "--keep-monthly" || rest[k] == "--keep-yearly") &&
               k + 1 < rest.size()) {
      std::string option = rest[k];
      // Zero is allowed for these counts, unlike --keep.
      std::optional<int> n = Number(rest[++k], 0, 100000);
      if (!n) return BadRequest("prune: " + option + " wants a number, not '" + rest[k] + "'");
      (option == "--keep-daily"     ? r.keep_daily
       : option == "--keep-weekly"  ? r.keep_weekly
       : option == "--keep-monthly" ? r.keep_monthly
                                    : r.keep_yearly) = *n;
    } else if (rest[k] == "--keep" && k + 1 < rest.size()) {
      std::optional<int> n = Number(rest[++k], 1, 1000);
      if (!n)
        return BadRequest("prune: --keep wants a number from 1 to 1000, not '" + rest[k] + "'");
      r.keep_newest = *n;
    } else if (rest[k].rfind("--", 0) == 0) {
      return BadRequest("prune: unknown option '" + rest[k] + "' (kestrune-admin prune --help)");
    } else {
      r.folders.push_back(rest[k]);
    }
  }
  // True both when --all and folder codes are given together and when neither is given; exactly
  // one of the two is required.
  if (r.all == !r.folders.empty())
    return BadRequest("prune: FOLDERCODE... or --all (kestrune-admin prune --help)");
  return Prune(context, r, std::cout, std::cerr);
}

int RunAccept(Context& context, const ProgramSettings&, const std::vector<std::string>& rest) {
  if (rest.size() != 2 || rest[0].rfind("--", 0) == 0 || rest[1].rfind("--", 0) == 0)
    return BadRequest("accept FOLDERCODE NUMBER");
  return Accept(context, rest[0], rest[1], std::cout, std::cerr);
}

int RunUploads(Context& context, const ProgramSettings&, const std::vector<std::string>& rest) {
  UploadsRequest r;
  for (size_t k = 0; k < rest.size(); ++k) {
    if (rest[k] == "--abort") {
      r.abort = true;
    } else if (rest[k] == "--older-than" && k + 1 < rest.size()) {
      std::optional<int> n = Number(rest[++k], 0, 100000);
      if (!n) {
        return BadRequest("uploads: --older-than wants a number of hours, not '" + rest[k] + "'");
      }
      r.older_than_hours = *n;
    } else {
      return BadRequest("uploads: unexpected '" + rest[k] + "' (kestrune-admin uploads --help)");
    }
  }
  return Uploads(context, r, std::cout, std::cerr);
}

// Each entry pairs a command name with what it needs and its runner; FindCommand searches this
// table in order.
const Command kCommands[] = {
    {"encode", Needs::kNothing, RunEncode},
    {"keygen", Needs::kNothing, RunKeygen},
    {"password", Needs::kBucketAndIdentities, RunPassword},
    {"list", Needs::kBucket, RunList},
    {"restore", Needs::kBucketAndIdentities, RunRestore},
    {"verify", Needs::kBucketAndIdentities, RunVerify},
    {"report", Needs::kBucket, RunReport},
    {"protect", Needs::kBucket, RunProtect},
    {"prune", Needs::kBucket, RunPrune},
    {"accept", Needs::kBucket, RunAccept},
    {"uploads", Needs::kBucket, RunUploads},
};

}  // namespace

// At most six digits keeps std::stoi in range; leading zeros are fine ("007" gives 7), and a sign
// or space is refused.
std::optional<int> Number(const std::string& s, int low, int high) {
  if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  int n = std::stoi(s);
  if (n < low || n > high) return std::nullopt;
  return n;
}

// Prints the reason and returns kBadRequest, so callers can return its value directly.
int BadRequest(const std::string& why) {
  std::cerr << "kestrune-admin: " << why << "\n";
  return kBadRequest;
}

// The name must match exactly, case included; nullptr means no such command.
const Command* FindCommand(std::string_view name) {
  for (const Command& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

}  // namespace kestrune::admin
