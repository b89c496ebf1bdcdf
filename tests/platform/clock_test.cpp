/*
 * Checks the date helpers on fixed local times built by At: day-first text formats, minute
 * arithmetic that must carry across days, months, years and a leap day, calendar validity,
 * day-number ordering, and how a zone offset is worked out from its bias values and the zone
 * state.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kestrune {
namespace {

using testing::At;

TEST(Clock, RegionalFormats) {
  EXPECT_EQ(FormatLogTimestamp(At(2026, 12, 31, 23, 59, 59)), "31/12/2026 23:59:59");
  EXPECT_EQ(FormatLogTimestamp(At(2026, 12, 7, 9, 5, 7)), "07/12/2026 09:05:07");
  EXPECT_EQ(FormatShortDate(At(2026, 12, 7, 9, 5, 7)), "07/12/2026");
  // The default form leaves the hour unpadded (9, not 09), and the next case shows it drops the
  // time entirely at midnight.
  EXPECT_EQ(FormatDefaultDateTime(At(2026, 12, 7, 9, 5, 7)), "07/12/2026 9:05:07");
  EXPECT_EQ(FormatDefaultDateTime(At(2026, 12, 7, 0, 0, 0)), "07/12/2026");
}

TEST(Clock, AddMinutesCrossesDaysMonthsAndYears) {
  // 02:30 minus 180 minutes is 23:30 on the day before, so the weekday has to step back as well.
  LocalTime t = AddMinutes(At(2026, 12, 7, 2, 30, 0), -180);
  EXPECT_EQ(FormatDefaultDateTime(t), "06/12/2026 23:30:00");
  EXPECT_EQ(t.weekday, 0);  // a Sunday
  EXPECT_EQ(FormatLogTimestamp(AddMinutes(At(2027, 1, 1, 1, 0, 0), -120)), "31/12/2026 23:00:00");
  EXPECT_EQ(FormatShortDate(AddMinutes(At(2028, 2, 28, 23, 0, 0), 60)), "29/02/2028");
}

TEST(Clock, DateValidity) {
  EXPECT_TRUE(IsValidDate(2028, 2, 29));
  EXPECT_FALSE(IsValidDate(2026, 2, 29));
  EXPECT_FALSE(IsValidDate(2026, 13, 1));
  EXPECT_FALSE(IsValidDate(0, 1, 1));
  EXPECT_LT(DayNumber(2026, 12, 31), DayNumber(2027, 1, 1));
}

TEST(Clock, OffsetIsTheNegatedBiasOfTheStateInForce) {
  // Worked: standard gives -(180 + 0) = -180, daylight gives -(180 - 60) = -120, and an unknown
  // state, like the standard one, gives -(-60 + 0) = 60.
  EXPECT_EQ(OffsetFromBias(180, 0, -60, ZoneState::kStandard), -180);
  EXPECT_EQ(OffsetFromBias(180, 0, -60, ZoneState::kDaylight), -120);
  EXPECT_EQ(OffsetFromBias(-60, 0, -60, ZoneState::kUnknown), 60);
}

}  // namespace
}  // namespace kestrune
