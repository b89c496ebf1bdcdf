/*
 * Implements the system-neutral half of the UI event queue: a mutex-guarded deque of callbacks
 * that other threads fill through Post and Synchronize and the UI thread drains in
 * RunQueuedEvents. Each push calls WakeUiThreadLocked under the lock, and the per-system
 * WaitForWork and DispatchSystemMessages decide how the UI thread sleeps and wakes. Shutdown sets
 * a flag that turns later posts away and releases the threads waiting in Synchronize; the
 * destructor shuts down before it closes the system part.
 */
#include "platform/event_queue.h"

namespace kestrune {

EventQueue::EventQueue() : ui_thread_(std::this_thread::get_id()) { OpenSystemPart(); }

EventQueue::~EventQueue() {
  Shutdown();
  CloseSystemPart();
}

bool EventQueue::Post(std::function<void()> event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_down_) return false;
    events_.push_back(std::move(event));
    WakeUiThreadLocked();
  }
  return true;
}

void EventQueue::ProcessPending() {
  DispatchSystemMessages();
  RunQueuedEvents();
}

void EventQueue::RunQueuedEvents() {
  {
    // Cleared first, so that an event queued while these run wakes anew.
    std::lock_guard<std::mutex> lock(mutex_);
    wake_posted_ = false;
  }
  for (;;) {
    std::function<void()> event;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (events_.empty()) return;
      // Each event is taken out under the lock and run outside it, so an event may itself Post or
      // Synchronize without deadlock. Events queued in the meantime run in this same loop.
      event = std::move(events_.front());
      events_.pop_front();
    }
    event();
  }
}

void EventQueue::WaitAndProcess(std::chrono::milliseconds timeout) {
  WaitForWork(timeout);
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
    // call and done live on the waiting thread's stack. done is set under the same mutex that the
    // waiter's predicate reads it under.
    events_.push_back([this, &call, &done] {
      call();
      std::lock_guard<std::mutex> inner(mutex_);
      done = true;
      synchronized_.notify_all();
    });
    WakeUiThreadLocked();
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns once the event has run, or once Shutdown has dropped it.
  synchronized_.wait(lock, [&] { return done || shut_down_; });
}

void EventQueue::RequestQuit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    quit_wake_ = true;
    WakeUiThreadLocked();
  }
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
    WakeUiThreadLocked();
  }
  // notify_all after unlocking wakes every Synchronize waiter, and each waiter's predicate now
  // sees shut_down_.
  synchronized_.notify_all();
  // `dropped` is destroyed outside the lock: what the events hold may need it.
}

}  // namespace kestrune
