/*
 * Checks with a table that HeadersForWrites derives the upload headers from three ProgramSettings
 * fields and a clock time alone. The ACL header appears only when owner_full_control is set. A
 * lock mode gives its upper-cased name and a retain-until time that many whole days after the
 * clock. An empty or "bucket" mode adds no header.
 */
#include "app/write_headers.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(WriteHeaders, FollowTheSettingsAlone) {
  using Headers = TS3Storage::Headers;
  struct Case {
    const char* object_lock;
    int days;
    bool owner_full_control;
    Headers expected;
  } cases[] = {
      {"", 0, false, {}},
      {"bucket", 30, false, {}},  // the bucket's default rule locks it
      {"", 0, true, {{"x-amz-acl", "bucket-owner-full-control"}}},
      {"governance",
       2,
       true,
       {{"x-amz-acl", "bucket-owner-full-control"},
        {"x-amz-object-lock-mode", "GOVERNANCE"},
        {"x-amz-object-lock-retain-until-date", "2026-12-16T10:20:30Z"}}},
      {"COMPLIANCE",
       1,
       false,
       {{"x-amz-object-lock-mode", "COMPLIANCE"},
        {"x-amz-object-lock-retain-until-date", "2026-12-15T10:20:30Z"}}},
  };
  for (const Case& c : cases) {
    // A fresh ProgramSettings for each case keeps every other field at its default, so only these
    // three fields can matter.
    ProgramSettings settings;
    settings.object_lock = c.object_lock;
    settings.object_lock_days = c.days;
    settings.owner_full_control = c.owner_full_control;
    // 2026-12-14 10:20:30 UTC on the service's clock.
    EXPECT_EQ(HeadersForWrites(settings, 1797243630), c.expected) << c.object_lock;
  }
}

}  // namespace
}  // namespace kestrune
