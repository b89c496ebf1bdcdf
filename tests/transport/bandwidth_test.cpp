/*
 * Checks the bandwidth schedule parser against rclone-style rate strings, and the limiter that
 * applies a parsed schedule by minute of day. Each valid case is probed with RateAt at chosen
 * minutes. The limiter test moves an injected clock across the schedule's change times and watches
 * how many bytes Grant hands out.
 */
#include "transport/bandwidth.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(BandwidthSchedule, RcloneForms) {
  struct Case {
    const char* text;
    bool valid;
    std::vector<std::pair<int, uint64_t>> rates;  // minute of day, rate in force then
  } cases[] = {
      {"1M", true, {{0, 1048576}, {1439, 1048576}}},
      {"512k", true, {{600, 524288}}},
      {"300000", true, {{0, 300000}}},
      {"off", true, {{0, 0}}},
      {"08:00,512k 20:00,off", true, {{7 * 60 + 59, 0}, {8 * 60, 524288}, {19 * 60 + 59, 524288}, {20 * 60, 0}}},
      {"00:00,1M 12:30,256k", true, {{0, 1048576}, {12 * 60 + 29, 1048576}, {12 * 60 + 30, 262144}}},
      {"", false, {}},
      {"1G", false, {}},
      {"0", false, {}},
      {"8:00,512k", false, {}},
      {"25:00,1M", false, {}},
      {"20:00,1M 08:00,off", false, {}},
      {"08:00,1M 08:00,2M", false, {}},
      {"08:00", false, {}},
      {"08:00,fast", false, {}},
  };
  for (const Case& c : cases) {
    std::string error;
    std::optional<BandwidthSchedule> s = ParseBandwidthSchedule(c.text, error);
    ASSERT_EQ(s.has_value(), c.valid) << c.text << ": " << error;
    if (!s) {
      EXPECT_NE(error, "") << c.text;
      continue;
    }
    // A schedule wraps across midnight: in "08:00,512k 20:00,off", minute 479 (07:59) still has
    // the 20:00 rate, off, which RateAt reports as 0.
    for (auto [minute, rate] : c.rates) EXPECT_EQ(s->RateAt(minute), rate) << c.text << " at " << minute;
  }
}

TEST(BandwidthLimiter, FollowsTheClockAcrossTheSchedulesTimes) {
  std::string error;
  BandwidthSchedule schedule = *ParseBandwidthSchedule("08:00,1k 20:00,off", error);
  int now = 7 * 60;
  // The clock lambda reads now by reference, so assigning now below moves the limiter's time of
  // day.
  BandwidthLimiter limiter(schedule, [&] { return now; });
  std::atomic<bool> abort{false};
  EXPECT_EQ(limiter.Grant(65536, abort), 65536u) << "no limit before eight";
  // From 08:00 the rate is 1k, 1024 bytes a second, so a tenth of a second allows 102.4 bytes,
  // hence the bound of 103.
  now = 8 * 60;
  EXPECT_LE(limiter.Grant(65536, abort), 103u) << "a tenth of a second's bytes at most";
  abort = true;
  EXPECT_EQ(limiter.Grant(65536, abort), 65536u) << "an abort never waits";
}

}  // namespace
}  // namespace kestrune
