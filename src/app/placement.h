// Where the status strip sits: at the bottom right of the screen, its right
// edge on the screen's right edge, its bottom one pixel below the work area.
#pragma once

#include "platform/strip.h"

namespace kestrune {

inline constexpr int kStripHeight = 45;
inline constexpr int kStripClientWidth = 514;

struct StripBounds {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

inline StripBounds PlaceStrip(const ScreenSize& screen, int window_width) {
  return StripBounds{screen.width - window_width, screen.work_area_height - (kStripHeight - 1),
                     window_width, kStripHeight};
}

}  // namespace kestrune
