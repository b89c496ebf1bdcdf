#include <gtest/gtest.h>

#include "platform/process.h"

namespace kestrune {
namespace {

// Wait blocks until the child ends and reads its status as TryWait would:
// an exit code, 128 + the signal that ended it, and text on its input.
TEST(ChildProcessPosix, WaitGivesTheStatusTheChildEndedWith) {
  struct Case {
    const char* script;
    int status;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"kill -9 $$", 128 + 9},
      {"read line && test \"$line\" = secret", 0},
  };
  for (const Case& c : cases) {
    std::string error, input = "secret\n";
    std::optional<ChildProcess> child =
        ChildProcess::Start("/bin/sh", {"-c", c.script}, error, &input);
    ASSERT_TRUE(child) << error;
    EXPECT_EQ(child->Wait(), c.status) << c.script;
    EXPECT_EQ(child->TryWait(), c.status) << "the status stays once read";
  }
}

}  // namespace
}  // namespace kestrune
