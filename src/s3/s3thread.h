// TS3Thread: one upload (or download) on a background thread, so that the
// UI thread keeps processing events and showing progress meanwhile.
//
// Lifecycle: constructed suspended (at most one transfer at a time), handed
// to Start, which owns it from then on; when Execute has returned, the
// completion handler runs on the UI thread, and the object then frees itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/event_queue.h"
#include "s3/s3storage.h"
#include "s3/streams.h"

namespace kestrune {

// What the transfer thread needs of the window that starts it.
class TransferHost {
 public:
  virtual ~TransferHost() = default;
  virtual bool NoTransferRunning() const = 0;                // UI thread
  virtual void SetTransferFailed() = 0;                      // transfer thread
  virtual bool UseSSL() const = 0;                           // fixed for the run
  virtual void ShowStatusText(const std::string& text) = 0;  // UI thread
  virtual EventQueue& UiQueue() = 0;
};

inline constexpr char kMsgMultipleThreads[] = "Multiple thread instances not allowed";

class TS3Thread {
 public:
  using CompletionHandler = std::function<void(TS3Thread&)>;

  // Throws kestrune::Error("Multiple thread instances not allowed") when the
  // host has a transfer registered; the stream is then released with the
  // unstarted object.
  TS3Thread(std::string operation, std::string bucket, std::string object_name,
            std::unique_ptr<TransferStream> stream, TS3Storage& storage, bool is_binary,
            TransferHost& host);
  ~TS3Thread();
  TS3Thread(const TS3Thread&) = delete;
  TS3Thread& operator=(const TS3Thread&) = delete;

  // Starts the thread; from here on the object owns and frees itself.
  static void Start(std::unique_ptr<TS3Thread> thread);

  // Asks the transfer to stop; the result then reads "Cancelado".
  void Terminate() { terminated_ = true; }

  // The status text of a socket event, adding counts to the running totals.
  void HandleStatus(THookSocketReason reason, const std::string& value);

  // Closes the stream (the uploaded file) on the UI thread.
  void ReleaseStream() { Stream.reset(); }

  const std::string Operation;
  const std::string Bucket;
  const std::string ObjectName;
  const bool IsBinary;
  std::unique_ptr<TransferStream> Stream;
  // An upload's headers beyond the body's (a lock, an ACL), and whether it
  // writes only a missing key.
  TS3Storage::Headers PutHeaders;
  bool IfAbsent = false;
  // Operation "JOB": a sequence of requests run on the thread (a piece sent
  // in chunks); its result is the transfer's. It may not touch the UI.
  std::function<bool(TS3Storage&)> Job;
  int64_t BytesSent = 0;
  int64_t BytesRead = 0;
  bool Succeeded = false;
  std::string ResultMessage;
  std::string StatusText;
  CompletionHandler OnTerminate;  // runs on the UI thread

 private:
  void Execute();
  void ShowStatus() { host_.ShowStatusText(StatusText); }
  void Finish();

  TS3Storage& storage_;
  TransferHost& host_;
  std::atomic<bool> terminated_{false};
  std::unique_ptr<TS3Thread> self_;  // set by Start: the thread's ownership of itself
  std::thread thread_;
};

// The status text of a socket event (without the running totals).
std::string StatusTextFor(THookSocketReason reason, const std::string& value);

}  // namespace kestrune
