#include "app/run_limits.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/test_support.h"

namespace kestrune {
namespace {

TEST(RunCeiling, TwiceTheLinesTimeAndNeverUnderThreeHours) {
  std::string error;
  auto schedule = [&](const std::string& text) { return ParseBandwidthSchedule(text, error); };
  struct Case {
    uint64_t bytes;
    std::optional<BandwidthSchedule> schedule;
    int64_t minutes;
  } cases[] = {
      {0, std::nullopt, 180},
      {uint64_t{50} << 30, std::nullopt, 180},  // no limit: the floor
      {uint64_t{200} << 20, schedule("128k"), 180},  // 27 min at 128 KiB/s, twice is 54
      {uint64_t{2} << 30, schedule("128k"), 547},    // 4.55 h at 128 KiB/s
      {uint64_t{2} << 30, schedule("08:00,128k 20:00,off"), 547},  // the lowest rate counts
      {uint64_t{2} << 30, schedule("off"), 180},
  };
  for (const Case& c : cases) EXPECT_EQ(DefaultRunCeilingMinutes(c.bytes, c.schedule), c.minutes) << c.bytes;
}

TEST(RunWatch, FiresOnceWhenTheLatestDeadlinePasses) {
  std::atomic<int> fired{0};
  {
    RunWatch watch([&] { ++fired; });
    watch.SetDeadline(RunWatch::Clock::now() + std::chrono::hours(1));
    watch.SetDeadline(RunWatch::Clock::now() + std::chrono::milliseconds(20));  // moved earlier
    EXPECT_TRUE(testing::WaitUntil([&] { return fired.load() == 1; }, 10000));
  }
  EXPECT_EQ(fired.load(), 1);
  RunWatch never([&] { ++fired; });
  never.SetDeadline(RunWatch::Clock::now() + std::chrono::hours(1));
  // Destroyed before its deadline: it never fires.
}

}  // namespace
}  // namespace kestrune
