// The status strip: the program's only user interface. It has a caption, a
// status label and message boxes. All calls are made on the UI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kestrune {

struct ScreenSize {
  int width = 0;
  int work_area_height = 0;
};

class Strip {
 public:
  virtual ~Strip() = default;
  virtual void SetTitle(const std::string& title) = 0;  // the application title
  virtual void SetCaption(const std::string& caption) = 0;
  virtual std::string Caption() const = 0;
  virtual void SetStatus(const std::string& status) = 0;
  virtual std::string Status() const = 0;
  // A message box: on a terminal it never waits for a key; as a window it
  // waits for its button, as the system's message boxes do.
  // `detail`, when given, says more about the cause (never a secret).
  virtual void ShowMessage(const std::string& message, const std::string& detail = "") = 0;
  // A line for whoever keeps the program's standard error: what failed and
  // where, while the run goes on. Never waits for anybody.
  virtual void ShowNote(const std::string& text) = 0;
  // Text for standard output, as a command's answer (the usage).
  virtual void PrintText(const std::string& text) = 0;
  // The size of the upload that starts now, for a progress display; 0 when
  // none is known.
  virtual void SetTransferSize(uint64_t bytes) { (void)bytes; }
  // Shows a strip that can be hidden (a window): start-up is over.
  virtual void Show() {}
  // Moves a strip that has a place on the screen (a window) there.
  virtual void Place(int left, int top, int width, int height) {
    (void)left, (void)top, (void)width, (void)height;
  }
  // What the strip's own close button does; a strip without one ignores it.
  virtual void SetCloseHandler(std::function<void()> on_close) { (void)on_close; }
};

// The strip of this system. Call on the UI thread.
// - POSIX: drawn on the terminal. Captions and status changes go to standard
//   output, message boxes to standard error. On a terminal the status line is
//   rewritten in place; otherwise every change is one line, and byte counters
//   are thinned out to a few lines a second.
// - Windows: the status window (a tool window that stays on top) with its
//   status label; message boxes are the system's and wait for their button.
std::unique_ptr<Strip> MakeSystemStrip();

// Whether a status text is a running byte counter ("Bytes subidos: 123").
bool IsCounterText(const std::string& status);

// "[#####---------------]  25%" for `done` of `total` bytes (at most 100%).
std::string ProgressBar(uint64_t done, uint64_t total);

}  // namespace kestrune
