// The system's own log of events, where the tools an IT person already has
// look: on Windows the Application log, under the source "Kestrune" that the
// setup program registers. Other systems have no such log here: nothing is
// written there.
#pragma once

#include <string>

namespace kestrune::event_log {

enum class Level { kInformation, kError };

inline constexpr char kSourceName[] = "Kestrune";

// Writes one entry. Never throws; false when the system did not take it
// (or has no such log).
bool Report(Level level, const std::string& text);

}  // namespace kestrune::event_log
