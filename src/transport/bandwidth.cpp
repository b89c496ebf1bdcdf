/*
 * Turns schedule text into time-of-day slots, and paces sending with a token bucket that follows
 * the rate in force. ParseBandwidthSchedule builds the BandwidthSchedule. Grant calls RateAt with
 * the current minute of day on every pass of its loop, so a slot change takes effect within one
 * sleep slice.
 */
#include "transport/bandwidth.h"

#include <algorithm>
#include <sstream>
#include <thread>

namespace kestrune {

namespace {

// "off" gives 0, "512k" gives 524288, "1M" gives 1048576, and "300b" or "300" gives 300. Allowing
// at most nine digits keeps the product well inside 64 bits.
std::optional<uint64_t> ParseRate(const std::string& s) {
  if (s == "off") return 0;
  if (s.empty()) return std::nullopt;
  uint64_t unit = 1;
  std::string digits = s;
  char last = s.back();
  if (last == 'k' || last == 'K') unit = 1024;
  if (last == 'm' || last == 'M') unit = 1024 * 1024;
  if (unit != 1 || last == 'b' || last == 'B') digits = s.substr(0, s.size() - 1);
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  uint64_t value = std::stoull(digits) * unit;
  if (value == 0) return std::nullopt;  // "off" says no limit; 0 would stop everything
  return value;
}

std::optional<int> ParseTime(const std::string& s) {
  // The text must be exactly "HH:MM": "08:00" gives 480, while "8:00" and "24:00" are refused.
  if (s.size() != 5 || s[2] != ':' || s.find_first_not_of("0123456789:") != std::string::npos) return std::nullopt;
  int hour = std::stoi(s.substr(0, 2)), minute = std::stoi(s.substr(3, 2));
  if (hour > 23 || minute > 59) return std::nullopt;
  return hour * 60 + minute;
}

}  // namespace

uint64_t BandwidthSchedule::RateAt(int minute_of_day) const {
  // With no slots the answer is 0, meaning no limit.
  if (slots.empty()) return 0;
  // Starting from the last slot covers the time before the first slot. With "08:00,512k
  // 20:00,off", 03:00 gets "off" from the 20:00 slot of the day before.
  uint64_t rate = slots.back().bytes_per_second;
  for (const Slot& s : slots) {
    if (s.minute_of_day <= minute_of_day) rate = s.bytes_per_second;
  }
  return rate;
}

std::optional<BandwidthSchedule> ParseBandwidthSchedule(const std::string& text, std::string& error) {
  BandwidthSchedule schedule;
  std::istringstream words(text);
  std::vector<std::string> entries;
  for (std::string w; words >> w;) entries.push_back(w);
  if (entries.empty()) {
    error = "it is empty";
    return std::nullopt;
  }
  // A single word with no comma is one rate for the whole day, stored as a slot at minute 0.
  if (entries.size() == 1 && entries[0].find(',') == std::string::npos) {
    std::optional<uint64_t> rate = ParseRate(entries[0]);
    if (!rate) {
      error = "'" + entries[0] + "' is no rate (bytes a second, k or M, or off)";
      return std::nullopt;
    }
    schedule.slots.push_back({0, *rate});
    return schedule;
  }
  for (const std::string& e : entries) {
    size_t comma = e.find(',');
    std::optional<int> at = comma == std::string::npos ? std::nullopt : ParseTime(e.substr(0, comma));
    if (!at) {
      error = "'" + e + "' does not begin with a time of day HH:MM";
      return std::nullopt;
    }
    std::optional<uint64_t> rate = ParseRate(e.substr(comma + 1));
    if (!rate) {
      error = "'" + e + "' has no rate (bytes a second, k or M, or off)";
      return std::nullopt;
    }
    // Times must rise strictly, so a repeated time is refused; RateAt's last-match scan relies on
    // this order.
    if (!schedule.slots.empty() && *at <= schedule.slots.back().minute_of_day) {
      error = "'" + e + "' is not later than the time before it";
      return std::nullopt;
    }
    schedule.slots.push_back({*at, *rate});
  }
  return schedule;
}

BandwidthLimiter::BandwidthLimiter(BandwidthSchedule schedule, TimeOfDay time_of_day)
    : schedule_(std::move(schedule)), time_of_day_(std::move(time_of_day)) {}

size_t BandwidthLimiter::Grant(size_t wanted, const std::atomic<bool>& abort) {
  constexpr auto kSlice = std::chrono::milliseconds(100);
  for (;;) {
    uint64_t rate = schedule_.RateAt(time_of_day_());
    if (rate == 0 || abort.load()) return wanted;
    auto now = SteadyClock::now();
    // The bucket holds a tenth of a second's bytes, and at least 1: at 524288 bytes a second that
    // is 52428.8.
    double capacity = std::max(1.0, static_cast<double>(rate) / 10);
    if (rate != rate_) {
      // A new rate starts with an empty bucket: no burst at the change.
      rate_ = rate;
      tokens_ = 0;
    } else {
      // Tokens build up for the time since the last pass, at the current rate.
      tokens_ += std::chrono::duration<double>(now - last_).count() * static_cast<double>(rate);
    }
    tokens_ = std::min(tokens_, capacity);
    last_ = now;
    // A grant never goes beyond the bucket's capacity. At 512k, a call wanting 65536 gets at most
    // 52428 bytes, and the caller asks again for the rest.
    double need = std::min(static_cast<double>(wanted), capacity);
    if (tokens_ >= need) {
      tokens_ -= need;
      return static_cast<size_t>(need);
    }
    // Sleeps until enough tokens would have built up, but never longer than 100 ms, so an abort or
    // a schedule change is seen soon.
    auto until_enough = std::chrono::duration<double>((need - tokens_) / static_cast<double>(rate));
    std::this_thread::sleep_for(std::min<std::chrono::duration<double>>(until_enough, kSlice));
  }
}

}  // namespace kestrune
