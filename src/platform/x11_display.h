// The X display, when one is reachable ($DISPLAY). Each call opens and closes
// its own connection, so nothing is held between the run's rare questions.
#pragma once

#include <optional>
#include <string>

#include "platform/strip.h"

namespace kestrune::x11 {

// Screen width and work-area height (the _NET_WORKAREA of the window
// manager, else the screen height); nothing when no display answers.
std::optional<ScreenSize> QueryScreen();

// Whether a top-level client window has exactly this title (_NET_WM_NAME or
// WM_NAME). False when no display answers.
bool TopLevelWindowExists(const std::string& title);

}  // namespace kestrune::x11
