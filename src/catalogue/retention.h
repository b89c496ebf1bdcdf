// Which backups of a folder the office's prune keeps, and why: a rule that
// fakes and garbage cannot steer. Nothing younger than KeepDays goes; the
// newest N healthy backups older than that cut-off always stay (a burst of
// fakes inside the window can never push them out); a calendar policy keeps
// the newest healthy backup of each of the last D days, W ISO weeks, M
// months and Y years (UTC); a backup whose verification failed is kept as
// evidence and never counted; and a folder with tampering or an anomaly the
// office has not accepted loses nothing. Pure.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "catalogue/backup_health.h"

namespace kestrune {

struct RetentionRule {
  std::time_t now = 0;  // seconds since 1970, UTC
  int keep_days = 30;
  int keep_newest = 2;  // healthy backups older than the cut-off that always stay
  int daily = 0, weekly = 0, monthly = 0, yearly = 0;
};

struct RetentionPlan {
  // Why nothing of the folder goes (tampering, anomalies); empty otherwise.
  std::vector<std::string> blocked;
  struct Kept {
    int64_t number;
    std::string base;
    std::string why;  // "younger than 30 days", "newest healthy 1 of 2", "monthly 2026-11", ...
  };
  std::vector<Kept> kept;
  std::vector<int64_t> removed;  // numbers of the backups that go, oldest first
};

RetentionPlan PlanRetention(const std::vector<JudgedBackup>& backups, const RetentionRule& rule);

// The calendar periods of an S3 time (UTC): "2026-12-14", "2026-W51",
// "2026-12", "2026". ISO weeks start on Monday; a week's year is the year
// of its Thursday.
struct Periods {
  std::string day, week, month, year;
};
Periods PeriodsOf(const std::string& s3_time);

// The S3 time of `seconds` since 1970 ("2026-12-14T10:20:30.000Z").
std::string S3Time(std::time_t seconds);

}  // namespace kestrune
