/*
 * Draws the strip on a terminal. Captions and status go to standard output; messages and notes go
 * to standard error. On a terminal, each status rewrites one line in place with a carriage return
 * and an erase-to-end escape, and an upload counter gets a progress bar. Elsewhere each change is
 * its own line: byte counters are held back to one per 300 ms, the latest held counter is printed
 * before the next other output, and a repeated non-counter text is dropped.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/strip.h"
#include "platform/text.h"

namespace kestrune {

namespace {

constexpr long long kCounterIntervalMs = 300;

class TerminalStrip : public Strip {
 public:
  TerminalStrip() : tty_(::isatty(STDOUT_FILENO) == 1) {}

  // Prints any held counter and ends an open status line, so later output starts on a fresh line.
  ~TerminalStrip() override {
    FlushCounter();
    EndStatusLine();
  }

  void SetTitle(const std::string& title) override { title_ = title; }

  void SetCaption(const std::string& caption) override {
    // A new caption clears last_printed_, so the first status under it shows even if it repeats
    // the last one.
    if (caption == caption_) return;
    caption_ = caption;
    last_printed_.clear();
    FlushCounter();
    EndStatusLine();
    std::printf("[%s]\n", caption.c_str());
    std::fflush(stdout);
  }

  std::string Caption() const override { return caption_; }

  void SetTransferSize(uint64_t bytes) override { transfer_size_ = bytes; }

  void SetStatus(const std::string& status) override {
    status_ = status;
    if (tty_) {
      std::string shown = status;
      if (transfer_size_ > 0 && text::StartsWith(status, "Bytes subidos: ") &&
          IsCounterText(status)) {
        // The digits after the 15-character "Bytes subidos: " prefix form the sent count, and
        // other characters are skipped. For example, "Bytes subidos: 1.234" reads as 1234.
        uint64_t sent = 0;
        for (char c : status.substr(15)) sent = c >= '0' && c <= '9' ? sent * 10 + (c - '0') : sent;
        shown += "  " + ProgressBar(sent, transfer_size_);
      }
      std::printf("\r\033[K  %s", shown.c_str());
      status_line_open_ = true;
      std::fflush(stdout);
      return;
    }
    const long long now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    // Example: with the clock at 0, 100 and 350 ms, the first counter prints, the second is held,
    // and the third prints and discards the held one.
    if (IsCounterText(status)) {
      if (now_ms - last_counter_ms_ < kCounterIntervalMs) {
        pending_counter_ = status;
        return;
      }
      last_counter_ms_ = now_ms;
    } else {
      // A socket's "Read OK" comes with every block a reply trickles in:
      // the same text again, counters between, is no news either.
      if (status == last_printed_ || status.empty()) return;
      FlushCounter();
    }
    pending_counter_.clear();
    if (!IsCounterText(status)) last_printed_ = status;
    PrintLine(status);
  }

  std::string Status() const override { return status_; }

  void ShowNote(const std::string& text) override {
    FlushCounter();
    EndStatusLine();
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", title_.empty() ? "kestrune" : title_.c_str(), text.c_str());
    std::fflush(stderr);
  }

  void PrintText(const std::string& text) override {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  }

  void ShowMessage(const std::string& message, const std::string& detail) override {
    FlushCounter();
    EndStatusLine();
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", title_.empty() ? "kestrune" : title_.c_str(), message.c_str());
    if (!detail.empty()) std::fprintf(stderr, "  (%s)\n", detail.c_str());
    std::fflush(stderr);
  }

 private:
  void PrintLine(const std::string& status) {
    std::printf("  %s\n", status.c_str());
    std::fflush(stdout);
  }

  void FlushCounter() {
    if (pending_counter_.empty()) return;
    PrintLine(pending_counter_);
    pending_counter_.clear();
  }

  void EndStatusLine() {
    if (!status_line_open_) return;
    std::printf("\n");
    status_line_open_ = false;
  }

  const bool tty_;
  bool status_line_open_ = false;
  std::string title_, caption_, status_, pending_counter_;
  std::string last_printed_;  // the last status line printed that is no counter
  uint64_t transfer_size_ = 0;
  // Starting one interval back means a counter at clock 0 is not held.
  long long last_counter_ms_ = -kCounterIntervalMs;
};

}  // namespace

std::unique_ptr<Strip> MakeSystemStrip() {
  return std::make_unique<TerminalStrip>();
}

}  // namespace kestrune
