#include <gtest/gtest.h>

#include "platform/strip.h"
#include "platform/text.h"

namespace kestrune {
namespace {

// Off a terminal every change of the status is a line, but a reply that
// trickles in says "Read OK" with each block: that is one line, not one a block.
TEST(TerminalStrip, ATrickleOfReadsIsNotALineEach) {
  ::testing::internal::CaptureStdout();
  {
    std::unique_ptr<Strip> strip = MakeSystemStrip();
    strip->SetCaption("Custovel - Subiendo parte 1/1");
    strip->SetStatus("Socket connected");
    for (int i = 1; i <= 500; ++i) {
      strip->SetStatus("Read OK");
      strip->SetStatus("Bytes leídos: " + std::to_string(i));
    }
    strip->SetStatus("Error");
  }
  std::vector<std::string> lines = text::SplitLines(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  Read OK"), 1);
  EXPECT_LT(lines.size(), 10u) << "the counter is thinned out too";
  EXPECT_EQ(lines.back(), "  Error");
  EXPECT_EQ(lines[lines.size() - 2], "  Bytes leídos: 500") << "the last count is never lost";
}

}  // namespace
}  // namespace kestrune
