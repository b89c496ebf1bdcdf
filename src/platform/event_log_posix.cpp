#include "platform/event_log.h"

namespace kestrune::event_log {

// The run log and the exit status say it all here.
bool Report(Level, const std::string&) {
  return false;
}

}  // namespace kestrune::event_log
