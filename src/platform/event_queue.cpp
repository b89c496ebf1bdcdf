#include "platform/event_queue.h"

namespace kestrune {

EventQueue::EventQueue() : ui_thread_(std::this_thread::get_id()) {}

EventQueue::~EventQueue() { Shutdown(); }

bool EventQueue::Post(std::function<void()> event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_down_) return false;
    events_.push_back(std::move(event));
  }
  wake_.notify_all();
  return true;
}

void EventQueue::ProcessPending() {
  for (;;) {
    std::function<void()> event;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (events_.empty()) return;
      event = std::move(events_.front());
      events_.pop_front();
    }
    event();
  }
}

void EventQueue::WaitAndProcess(std::chrono::milliseconds timeout) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, timeout, [this] { return !events_.empty() || quit_ || shut_down_; });
  }
  ProcessPending();
}

void EventQueue::Synchronize(const std::function<void()>& call) {
  if (OnUiThread()) {
    call();
    return;
  }
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_down_) return;
    events_.push_back([this, &call, &done] {
      call();
      std::lock_guard<std::mutex> inner(mutex_);
      done = true;
      synchronized_.notify_all();
    });
  }
  wake_.notify_all();
  std::unique_lock<std::mutex> lock(mutex_);
  synchronized_.wait(lock, [&] { return done || shut_down_; });
}

void EventQueue::RequestQuit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
}

bool EventQueue::QuitRequested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return quit_;
}

void EventQueue::Run() {
  while (!QuitRequested()) WaitAndProcess(std::chrono::milliseconds(1000));
}

void EventQueue::Shutdown() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shut_down_ = true;
    dropped.swap(events_);
  }
  wake_.notify_all();
  synchronized_.notify_all();
  // `dropped` is destroyed outside the lock: what the events hold may need it.
}

}  // namespace kestrune
