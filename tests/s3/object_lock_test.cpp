/*
 * Checks the object-lock helpers. They read a lock mode from a setting's text and turn a mode plus
 * days of retention into two request headers dated from the service's clock. They also read a
 * bucket's lock configuration, including the document this code writes itself.
 */
#include "s3/object_lock.h"

#include <gtest/gtest.h>

namespace kestrune::s3 {
namespace {

TEST(ObjectLock, SettingValues) {
  struct Case {
    const char* text;
    std::optional<LockMode> mode;
  } cases[] = {
      {"", LockMode::kOff},
      {"  ", LockMode::kOff},
      {"bucket", LockMode::kBucket},
      {"Governance", LockMode::kGovernance},
      {"COMPLIANCE", LockMode::kCompliance},
      {"legal-hold", std::nullopt},
      {"GOVERNANCE 30", std::nullopt},
  };
  // Reading ignores case and surrounding blanks, and blank text means off. An unknown word, or a
  // mode followed by anything else, gives no value.
  for (const Case& c : cases) EXPECT_EQ(ParseLockMode(c.text), c.mode) << c.text;
}

TEST(ObjectLock, HeadersNameTheModeAndTheServicesDatePlusTheDays) {
  // 2026-12-13 10:20:30 UTC on the service's clock.
  const long long now = 1797157230;
  EXPECT_EQ(IsoTime(now), "2026-12-13T10:20:30Z");
  // The retain-until time is the given seconds plus days times 86400, printed by IsoTime:
  // 1797157230 + 30 × 86400 = 1799749230, the same time of day.
  auto h = LockHeaders(LockMode::kGovernance, 30, now);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"x-amz-object-lock-mode", "GOVERNANCE"}));
  EXPECT_EQ(h[1].first, "x-amz-object-lock-retain-until-date");
  EXPECT_EQ(h[1].second, "2027-01-12T10:20:30Z");
  // A leap day on the way.
  EXPECT_EQ(LockHeaders(LockMode::kCompliance, 365, 1830211200)[1].second, "2028-12-30T00:00:00Z");
  // Only the governance and compliance modes send headers; kBucket and kOff send none.
  EXPECT_TRUE(LockHeaders(LockMode::kBucket, 30, now).empty());
  EXPECT_TRUE(LockHeaders(LockMode::kOff, 30, now).empty());
}

TEST(ObjectLock, BucketConfigurations) {
  auto with_days = ParseLockConfiguration(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ObjectLockConfiguration "
      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><ObjectLockEnabled>Enabled</"
      "ObjectLockEnabled>"
      "<Rule><DefaultRetention><Mode>GOVERNANCE</Mode><Days>14</Days></DefaultRetention></Rule>"
      "</ObjectLockConfiguration>");
  ASSERT_TRUE(with_days);
  EXPECT_TRUE(with_days->enabled);
  EXPECT_EQ(with_days->default_mode, "GOVERNANCE");
  EXPECT_EQ(with_days->default_days, 14);

  auto years = ParseLockConfiguration(
      "<ObjectLockConfiguration><ObjectLockEnabled>Enabled</"
      "ObjectLockEnabled><Rule><DefaultRetention>"
      "<Mode>COMPLIANCE</Mode><Years>2</Years></DefaultRetention></Rule></"
      "ObjectLockConfiguration>");
  ASSERT_TRUE(years);
  // Years count as 365 days each, so 2 years give 730.
  EXPECT_EQ(years->default_days, 730);

  auto no_rule = ParseLockConfiguration(
      "<ObjectLockConfiguration><ObjectLockEnabled>Enabled</ObjectLockEnabled>"
      "</ObjectLockConfiguration>");
  ASSERT_TRUE(no_rule);
  EXPECT_TRUE(no_rule->enabled);
  // Without a Rule the bucket still reads as enabled, and the default mode is empty.
  EXPECT_EQ(no_rule->default_mode, "");

  // What a bucket without a lock answers is an error document, not a configuration.
  EXPECT_FALSE(
      ParseLockConfiguration("<Error><Code>ObjectLockConfigurationNotFoundError</Code></Error>"));
  // Neither an error document nor text that is not XML throws; both give an empty optional.
  EXPECT_FALSE(ParseLockConfiguration("not xml"));

  // What protect writes reads back as itself.
  auto written = ParseLockConfiguration(LockConfigurationXml("COMPLIANCE", 90));
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->enabled);
  EXPECT_EQ(written->default_mode, "COMPLIANCE");
  EXPECT_EQ(written->default_days, 90);
}

}  // namespace
}  // namespace kestrune::s3
