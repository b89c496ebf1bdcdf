#include "platform/signals.h"

namespace kestrune {

// Windows has no broken-pipe signal: a write to a closed connection fails.
void IgnoreBrokenPipeSignal() {}

// The close request of a Windows user is the status window's close button
// (Strip::SetCloseHandler); there are no signals to watch.
CloseSignalWatcher::CloseSignalWatcher(std::function<void()> on_first,
                                       std::function<void()> on_second)
    : on_first_(std::move(on_first)), on_second_(std::move(on_second)) {}

CloseSignalWatcher::~CloseSignalWatcher() = default;

void CloseSignalWatcher::Watch() {}

}  // namespace kestrune
