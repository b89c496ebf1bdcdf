/*
 * Implements the Windows half of the event queue on top of the thread's message queue. A
 * message-only window keeps a pointer to its EventQueue in its user data. WakeUiThreadLocked posts
 * one private message to that window, and when DispatchSystemMessages hands the message over, the
 * window procedure runs the queued events. WaitForWork sleeps in MsgWaitForMultipleObjectsEx, so
 * any arriving message, this wake-up included, ends the wait.
 */
#include <windows.h>

#include "platform/event_queue.h"

namespace kestrune {

namespace {

// Values from WM_APP upward are free for private messages, so this one cannot clash with system
// messages.
constexpr UINT kWmRunEvents = WM_APP + 1;
constexpr wchar_t kWakeClass[] = L"KestruneEventQueue";

LRESULT CALLBACK WakeWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kWmRunEvents) {
    // The user data is zero once CloseSystemPart has run, so a message that arrives later does
    // nothing.
    auto* queue = reinterpret_cast<EventQueue*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (queue != nullptr) queue->RunQueuedEvents();
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

HWND Window(void* w) {
  return static_cast<HWND>(w);
}

}  // namespace

void EventQueue::OpenSystemPart() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = WakeWindowProc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = kWakeClass;
  ::RegisterClassW(&wc);  // fails harmlessly when a former queue registered it
  // HWND_MESSAGE makes a window that is never shown and only receives messages.
  HWND w = ::CreateWindowExW(0, kWakeClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance,
                             nullptr);
  ::SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  wake_window_ = w;
}

void EventQueue::CloseSystemPart() {
  if (wake_window_ == nullptr) return;
  ::SetWindowLongPtrW(Window(wake_window_), GWLP_USERDATA, 0);
  ::DestroyWindow(Window(wake_window_));
  wake_window_ = nullptr;
}

// One wake-up message at a time is enough: it runs every queued event. The
// condition variable plays no part here: waits are in the message queue.
void EventQueue::WakeUiThreadLocked() {
  // RunQueuedEvents clears wake_posted_, so posts made while a wake-up is still pending add no
  // second message. If PostMessageW fails, the flag stays false and the next post tries again.
  if (wake_posted_ || wake_window_ == nullptr) return;
  if (::PostMessageW(Window(wake_window_), kWmRunEvents, 0, 0)) wake_posted_ = true;
}

void EventQueue::WaitForWork(std::chrono::milliseconds timeout) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool woken = quit_wake_;
    quit_wake_ = false;
    // Waiting work or a quit wake-up returns without blocking. The quit wake-up is consumed here,
    // so it cuts short only one wait.
    if (!events_.empty() || woken || shut_down_) return;
  }
  ::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(timeout.count()), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
}

void EventQueue::DispatchSystemMessages() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

}  // namespace kestrune
