// Sharing a thin line: a bandwidth schedule, and a limiter that paces every
// byte a socket sends (request headers included) to the rate in force.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// A schedule as rclone writes it: "08:00,512k 20:00,off" (from each time of
// day on, a rate), or one rate for the whole day ("1M"). Rates are bytes a
// second, with k (1024) or M (1048576); "off" is no limit.
struct BandwidthSchedule {
  struct Slot {
    int minute_of_day = 0;
    uint64_t bytes_per_second = 0;  // 0: no limit
  };
  std::vector<Slot> slots;  // by time of day

  // The rate in force at a time of day: the last slot that began at or
  // before it, the day before's last one before the first.
  uint64_t RateAt(int minute_of_day) const;
};

// Nothing, with `error` set, when the text is no schedule: a bad time, an
// unknown suffix, times not in ascending order.
std::optional<BandwidthSchedule> ParseBandwidthSchedule(const std::string& text, std::string& error);

// Paces sends with a token bucket that holds a tenth of a second's bytes,
// so the rate is smooth at the scale of a second; waiting sleeps.
// Threads: one sender at a time (the client sends one request at a time).
class BandwidthLimiter {
 public:
  using TimeOfDay = std::function<int()>;  // minutes since local midnight
  BandwidthLimiter(BandwidthSchedule schedule, TimeOfDay time_of_day);

  // How many of `wanted` bytes (at least 1) may be sent now; waits, in
  // slices that see the schedule change, until that many may. Returns at
  // once, granting everything, when `abort` becomes true.
  size_t Grant(size_t wanted, const std::atomic<bool>& abort);

 private:
  using SteadyClock = std::chrono::steady_clock;
  BandwidthSchedule schedule_;
  TimeOfDay time_of_day_;
  double tokens_ = 0;
  uint64_t rate_ = 0;
  SteadyClock::time_point last_ = SteadyClock::now();
};

}  // namespace kestrune
