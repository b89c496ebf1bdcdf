#include "platform/event_queue.h"

namespace kestrune {

void EventQueue::OpenSystemPart() {}
void EventQueue::CloseSystemPart() {}

void EventQueue::WakeUiThreadLocked() {
  wake_.notify_all();
}

void EventQueue::WaitForWork(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, timeout, [this] { return !events_.empty() || quit_wake_ || shut_down_; });
  quit_wake_ = false;
}

// There are no system messages: the terminal strip draws as it is told.
void EventQueue::DispatchSystemMessages() {}

}  // namespace kestrune
