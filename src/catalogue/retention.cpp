/*
 * Plans a folder's prune. PlanRetention records, for each backup number, the first reason it
 * stays: youth, a failed verification, the newest-healthy count, or a daily, weekly, monthly or
 * yearly slot. Any backup with no reason goes, unless FolderBlocks reports something; then every
 * backup stays. PeriodsOf splits an S3 time into the day, ISO week, month and year texts the
 * calendar slots compare. S3Time writes seconds in the S3 form that TimeOrder reads.
 */
#include "catalogue/retention.h"

#include <algorithm>
#include <map>
#include <set>

#include "platform/clock.h"
#include "platform/text.h"

namespace kestrune {

std::string S3Time(std::time_t seconds) {
  // Adds the seconds to a default LocalTime, then writes the result with a fixed ".000Z" fraction.
  LocalTime u = AddSeconds(LocalTime{}, static_cast<long long>(seconds));
  return text::ZeroPad(u.year, 4) + "-" + text::ZeroPad(u.month, 2) + "-" +
         text::ZeroPad(u.day, 2) + "T" + text::ZeroPad(u.hour, 2) + ":" +
         text::ZeroPad(u.minute, 2) + ":" + text::ZeroPad(u.second, 2) + ".000Z";
}

Periods PeriodsOf(const std::string& t) {
  Periods p;
  // Text shorter than a date, or an impossible date, gives all-empty periods, which the calendar
  // loop skips.
  if (t.size() < 10) return p;
  int year = std::atoi(t.substr(0, 4).c_str()), month = std::atoi(t.substr(5, 2).c_str()),
      day = std::atoi(t.substr(8, 2).c_str());
  if (!IsValidDate(year, month, day)) return p;
  p.day = t.substr(0, 10);
  p.month = t.substr(0, 7);
  p.year = t.substr(0, 4);
  // ISO 8601: the week holding the year's first Thursday is week 1. Day
  // numbers count from 0001-01-01, a Monday.
  long long n = DayNumber(year, month, day);
  long long monday = n - (n % 7);
  long long thursday = monday + 3;
  int week_year = year;
  // A week whose Thursday falls in the next or the previous year belongs to that year. For
  // example, 2027-01-01 is a Friday; its Thursday is 2026-12-31, so it becomes 2026-W53, with week
  // (364 / 7) + 1.
  if (thursday >= DayNumber(year + 1, 1, 1)) week_year = year + 1;
  if (thursday < DayNumber(year, 1, 1)) week_year = year - 1;
  long long week = (thursday - DayNumber(week_year, 1, 1)) / 7 + 1;
  p.week = text::ZeroPad(week_year, 4) + "-W" + text::ZeroPad(week, 2);
  return p;
}

RetentionPlan PlanRetention(const std::vector<JudgedBackup>& backups, const RetentionRule& rule) {
  RetentionPlan plan;
  plan.blocked = FolderBlocks(backups);
  // With keep_days 30 the cut-off is now minus 2,592,000 seconds. It is in TimeOrder form, so a
  // plain string comparison orders the times.
  std::string cut_off =
      TimeOrder(S3Time(rule.now - static_cast<std::time_t>(rule.keep_days) * 86400));
  std::map<int64_t, std::string> why;  // number -> why it stays
  // Only the first reason given for a number is kept, so the order of the passes below decides
  // which reason is shown.
  auto keep = [&](const JudgedBackup& b, const std::string& reason) {
    std::string& w = why[b.summary.number];
    if (w.empty()) w = reason;
  };
  // Every version of a backup must be older than the cut-off for it to go:
  // its time, and each first version's (later ones are tampering, which
  // blocks the folder anyway).
  auto young = [&](const JudgedBackup& b) {
    // A time equal to the cut-off is not young; only a later one is. An empty judged time is
    // skipped, and the pieces and record still count.
    if (!b.time.empty() && TimeOrder(b.time) > cut_off) return true;
    for (const ListedObject& o : b.summary.pieces)
      if (TimeOrder(o.last_modified) > cut_off) return true;
    return b.summary.has_record() && TimeOrder(b.summary.record.last_modified) > cut_off;
  };
  for (const JudgedBackup& b : backups) {
    if (young(b)) keep(b, "younger than " + std::to_string(rule.keep_days) + " days");
    if (b.verify_failed) keep(b, "its verification failed: kept as evidence, not counted");
  }
  int counted = 0;
  // Walks newest first. Young and unhealthy backups are passed over without using up the count, so
  // keep_newest always names backups older than the cut-off.
  for (auto b = backups.rbegin(); b != backups.rend() && counted < rule.keep_newest; ++b) {
    if (!b->healthy || young(*b)) continue;
    ++counted;
    keep(*b, "healthy and older than " + std::to_string(rule.keep_days) + " days, newest " +
                 std::to_string(counted) + " of " + std::to_string(rule.keep_newest));
  }
  struct Calendar {
    const char* name;
    int count;
    std::string Periods::*field;
  };
  // The member pointer picks which period text each calendar compares, so one loop serves all
  // four.
  for (const Calendar& c : {Calendar{"daily", rule.daily, &Periods::day},
                            Calendar{"weekly", rule.weekly, &Periods::week},
                            Calendar{"monthly", rule.monthly, &Periods::month},
                            Calendar{"yearly", rule.yearly, &Periods::year}}) {
    std::set<std::string> seen;
    for (auto b = backups.rbegin(); b != backups.rend(); ++b) {
      // Only periods that hold a healthy backup are counted, so daily 3 keeps the newest backup of
      // each of the three latest days that have one. A count of 0 keeps nothing.
      if (static_cast<int>(seen.size()) >= c.count) break;
      if (!b->healthy || b->time.empty()) continue;
      std::string period = PeriodsOf(b->time).*(c.field);
      if (period.empty() || !seen.insert(period).second) continue;
      keep(*b, std::string(c.name) + " " + period);
    }
  }
  // Results follow the input order. A backup with a reason keeps that reason even in a blocked
  // folder; only the ones without a reason say the folder is not pruned.
  for (const JudgedBackup& b : backups) {
    auto w = why.find(b.summary.number);
    if (w != why.end()) {
      plan.kept.push_back({b.summary.number, b.summary.base, w->second});
    } else if (plan.blocked.empty()) {
      plan.removed.push_back(b.summary.number);
    } else {
      plan.kept.push_back({b.summary.number, b.summary.base, "the folder is not pruned"});
    }
  }
  return plan;
}

}  // namespace kestrune
