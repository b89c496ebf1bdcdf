// The UI thread's event queue: the one place where work from other threads
// (status texts, completion handlers, close requests) reaches the UI thread.
//
// Threads: Post and Synchronize may be called from any thread. ProcessPending,
// WaitAndProcess and Run must be called on the thread that created the queue
// (the UI thread). Waiting blocks, never spins: on a condition variable on
// POSIX systems; on Windows in the thread's message queue, which also keeps
// the status window and message boxes alive (wake-ups travel as window
// messages to a message-only window of the queue).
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

  // Runs the queued events (not the system's messages). For the system part.
  void RunQueuedEvents();

 private:
  // The system's part (event_queue_posix.cpp, event_queue_win32.cpp).
  void OpenSystemPart();
  void CloseSystemPart();
  // Called with `mutex_` held, after an event was queued or quit was asked.
  void WakeUiThreadLocked();
  // Blocks until an event, a quit request or a system message arrives, or
  // `timeout` passes.
  void WaitForWork(std::chrono::milliseconds timeout);
  // Hands the thread's pending system messages to their windows.
  void DispatchSystemMessages();

  const std::thread::id ui_thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable synchronized_;
  std::deque<std::function<void()>> events_;
  bool quit_ = false;
  // A quit request wakes one wait; later waits block again, so that a wait
  // loop running after the request (a close waiting for the transfer)
  // does not spin.
  bool quit_wake_ = false;
  bool shut_down_ = false;
  bool wake_posted_ = false;  // Windows: a wake-up message is on its way
  void* wake_window_ = nullptr;  // Windows: the message-only window (HWND)
};

}  // namespace kestrune
