/*
 * Exercises the event queue from the UI thread and from worker threads. Synchronize hands a call
 * to the thread running the queue and blocks until it has run there; Post only queues.
 * ProcessPending drains work, including events posted while draining. Shutdown frees a blocked
 * Synchronize, and a quit request still leaves later timed waits sleeping.
 */
#include "platform/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kestrune {
namespace {

TEST(EventQueue, SynchronizeRunsOnTheUiThreadAndWaitsForIt) {
  EventQueue queue;
  std::thread::id ran_on;
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    queue.Synchronize([&] { ran_on = std::this_thread::get_id(); });
    returned = true;
    // The quit is posted only after Synchronize returns, so Run on this thread cannot stop before
    // the synchronized call has run on it.
    queue.Post([&queue] { queue.RequestQuit(); });
  });
  queue.Run();
  worker.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(EventQueue, ProcessPendingRunsEventsQueuedByEvents) {
  EventQueue queue;
  std::vector<int> order;
  queue.Post([&] {
    order.push_back(1);
    // Posted while processing, event 3 lands behind 2 but still runs within the same
    // ProcessPending call.
    queue.Post([&] { order.push_back(3); });
  });
  queue.Post([&] { order.push_back(2); });
  queue.ProcessPending();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(EventQueue, ShutdownReleasesABlockedSynchronize) {
  EventQueue queue;
  std::atomic<bool> started{false};
  bool ran = false;
  std::thread worker([&] {
    started = true;
    queue.Synchronize([&] { ran = true; });
  });
  while (!started) std::this_thread::yield();
  // Nothing here runs the queue, so only Shutdown can let the worker's Synchronize return and join
  // end, and the callback must not run.
  queue.Shutdown();
  worker.join();
  EXPECT_FALSE(ran);
}

TEST(EventQueue, WaitsAfterAQuitRequestStillBlock) {
  // A close request wakes the wait in flight once; the close then waits for
  // the transfer in a loop, and that loop must sleep, not spin.
  EventQueue queue;
  queue.RequestQuit();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) queue.WaitAndProcess(std::chrono::milliseconds(40));
  // Three 40 ms waits must take at least 80 ms: after the quit request, at most one of them may
  // return early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(80));
  EXPECT_TRUE(queue.QuitRequested());
}

}  // namespace
}  // namespace kestrune
