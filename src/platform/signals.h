// SIGINT and SIGTERM as the user's close request. The first signal runs
// `on_first` on the watcher thread (which should only post to the UI queue);
// a second one runs `on_second` there, which should cut the transfer and end
// the process. While the watcher lives, both signals are held away from the
// other threads' default action.
#pragma once

#include <functional>
#include <thread>

namespace kestrune {

// Writes to a connection that the peer has closed fail with an error
// instead of ending the process.
void IgnoreBrokenPipeSignal();

class CloseSignalWatcher {
 public:
  CloseSignalWatcher(std::function<void()> on_first, std::function<void()> on_second);
  ~CloseSignalWatcher();
  CloseSignalWatcher(const CloseSignalWatcher&) = delete;
  CloseSignalWatcher& operator=(const CloseSignalWatcher&) = delete;

 private:
  void Watch();

  std::function<void()> on_first_, on_second_;
  int wake_pipe_[2] = {-1, -1};  // [0] read end, polled with the stop pipe
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace kestrune
