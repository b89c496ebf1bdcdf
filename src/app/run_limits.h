// Every run ends: the ceiling on a whole run, and the watch that cuts a run
// which reaches it or is asked to stop (SIGTERM when the system shuts down,
// the close button).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "transport/bandwidth.h"

namespace kestrune {

// The ceiling of a run in minutes when the setting leaves it to the run
// (MaxRunMinutes=0): the larger of 180 and twice the time the pending bytes
// take at the lowest rate of the schedule (none: no limit, 180).
int64_t DefaultRunCeilingMinutes(uint64_t pending_bytes,
                                 const std::optional<BandwidthSchedule>& schedule);

// Calls `on_expiry` once, on a thread of its own, when the deadline set
// last passes; never after the object is gone.
class RunWatch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RunWatch(std::function<void()> on_expiry);
  ~RunWatch();
  RunWatch(const RunWatch&) = delete;
  RunWatch& operator=(const RunWatch&) = delete;

  // Moves the deadline (earlier or later) while it has not passed.
  void SetDeadline(Clock::time_point deadline);

 private:
  void Watch();

  std::function<void()> on_expiry_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> deadline_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kestrune
