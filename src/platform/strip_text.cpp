/*
 * Recognizes a byte-counter status and draws a 20-cell progress bar with a right-aligned
 * percentage.
 */
#include <algorithm>

#include "platform/strip.h"
#include "platform/text.h"

namespace kestrune {

bool IsCounterText(const std::string& status) {
  return text::StartsWith(status, "Bytes ") && !status.empty() && status.back() >= '0' &&
         status.back() <= '9';
}

std::string ProgressBar(uint64_t done, uint64_t total) {
  constexpr int kWidth = 20;
  // Example: 1 of 4 bytes gives 25%, which fills 5 cells, and " 25%" is padded to four characters.
  // A zero total shows 0%.
  uint64_t percent = total == 0 ? 0 : std::min<uint64_t>(100, done * 100 / total);
  int filled = static_cast<int>(percent * kWidth / 100);
  std::string bar = "[" + std::string(static_cast<size_t>(filled), '#') +
                    std::string(static_cast<size_t>(kWidth - filled), '-') + "] ";
  std::string number = std::to_string(percent) + "%";
  return bar + std::string(4 - std::min<size_t>(4, number.size()), ' ') + number;
}

}  // namespace kestrune
