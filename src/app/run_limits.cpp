/*
 * Computes a run's default time ceiling and keeps a watcher thread that calls a callback once the
 * deadline set through SetDeadline passes. The deadline and the stop flag share one mutex, and the
 * condition variable wakes the watcher on each change.
 */
#include "app/run_limits.h"

#include <algorithm>

namespace kestrune {

namespace {

constexpr int64_t kFloorMinutes = 180;

}  // namespace

int64_t DefaultRunCeilingMinutes(uint64_t pending_bytes,
                                 const std::optional<BandwidthSchedule>& schedule) {
  uint64_t lowest = 0;
  if (schedule) {
    for (const BandwidthSchedule::Slot& slot : schedule->slots) {
      if (slot.bytes_per_second > 0 && (lowest == 0 || slot.bytes_per_second < lowest))
        lowest = slot.bytes_per_second;
    }
  }
  if (lowest == 0) return kFloorMinutes;
  // Twice the line's time, rounded up to whole minutes.
  uint64_t seconds = pending_bytes / lowest + 1;
  int64_t minutes = static_cast<int64_t>((2 * seconds + 59) / 60);
  return std::max(kFloorMinutes, minutes);
}

RunWatch::RunWatch(std::function<void()> on_expiry) : on_expiry_(std::move(on_expiry)) {
  thread_ = std::thread([this] { Watch(); });
}

RunWatch::~RunWatch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void RunWatch::SetDeadline(Clock::time_point deadline) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    deadline_ = deadline;
  }
  changed_.notify_all();
}

void RunWatch::Watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (!deadline_) {
      changed_.wait(lock);
      continue;
    }
    if (Clock::now() >= *deadline_) {
      deadline_.reset();
      // The deadline is cleared first, so each setting fires once. The lock is released around the
      // callback so that it can call SetDeadline without deadlocking.
      lock.unlock();
      on_expiry_();
      lock.lock();
      continue;
    }
    changed_.wait_until(lock, *deadline_);
  }
}

}  // namespace kestrune
