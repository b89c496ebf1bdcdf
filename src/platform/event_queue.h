// The UI thread's event queue: the one place where work from other threads
// (status texts, completion handlers, close requests) reaches the UI thread.
//
// Threads: Post and Synchronize may be called from any thread. ProcessPending,
// WaitAndProcess and Run must be called on the thread that created the queue
// (the UI thread). Waiting blocks on a condition variable, never spins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kestrune {

class EventQueue {
 public:
  EventQueue();
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Queues `event` to run on the UI thread. After Shutdown the event is
  // dropped and the result is false.
  bool Post(std::function<void()> event);

  // Runs everything queued, including what those events queue, and returns.
  void ProcessPending();

  // Blocks until an event is queued or `timeout` passes, then processes.
  void WaitAndProcess(std::chrono::milliseconds timeout);

  // Runs `call` on the UI thread and returns when it has run. On the UI
  // thread itself it runs at once. After Shutdown it returns without running.
  void Synchronize(const std::function<void()>& call);

  // Asks Run to return once the current event has finished.
  void RequestQuit();
  bool QuitRequested() const;
  // Processes events until RequestQuit.
  void Run();

  // Stops accepting events, drops those queued, and releases every thread
  // blocked in Synchronize.
  void Shutdown();

  bool OnUiThread() const { return std::this_thread::get_id() == ui_thread_; }

 private:
  const std::thread::id ui_thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable synchronized_;
  std::deque<std::function<void()>> events_;
  bool quit_ = false;
  bool shut_down_ = false;
};

}  // namespace kestrune
