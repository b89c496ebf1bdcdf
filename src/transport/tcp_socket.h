// TTCPBlockSocket: a blocking TCP client connection with time-outs, line
// reading, status events and Windows Sockets error numbers. Operations never
// throw: after each one, LastErrorCode and LastErrorText tell the outcome.
//
// Threads: a socket is used by one thread. The one exception is
// WakeBlockedCall, which another thread may call to make a send or receive
// blocked on this socket fail at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net.h"
#include "transport/bandwidth.h"
#include "transport/tls_plugin.h"

namespace kestrune {

enum THookSocketReason {
  HR_ResolvingBegin = 0,
  HR_ResolvingEnd = 1,
  HR_SocketCreate = 2,
  HR_SocketClose = 3,
  HR_Bind = 4,
  HR_Connect = 5,
  HR_CanRead = 6,
  HR_CanWrite = 7,
  HR_Listen = 8,
  HR_Accept = 9,
  HR_ReadCount = 10,
  HR_WriteCount = 11,
  HR_Wait = 12,
  HR_Error = 13,
};

class TTCPBlockSocket;
using THookSocketStatus =
    std::function<void(TTCPBlockSocket& sender, THookSocketReason reason, const std::string& value)>;

enum class TSocketFamily { SF_Any, SF_IP4, SF_IP6 };

// Error numbers that the logic itself tests or sets.
inline constexpr int kErrInterrupted = 10004;
inline constexpr int kErrWouldBlock = 10035;
inline constexpr int kErrInProgress = 10036;
inline constexpr int kErrAborted = 10053;
inline constexpr int kErrConnReset = 10054;
inline constexpr int kErrNoBuffers = 10055;
inline constexpr int kErrTimedOut = 10060;
inline constexpr int kErrTls = 10091;

// The fixed English description of an error number.
std::string SocketErrorText(int code);

class TTCPBlockSocket {
 public:
  TTCPBlockSocket();
  // Closes the connection (CloseConnection), which reports HR_SocketClose.
  ~TTCPBlockSocket();
  TTCPBlockSocket(const TTCPBlockSocket&) = delete;
  TTCPBlockSocket& operator=(const TTCPBlockSocket&) = delete;

  void ConnectTo(const std::string& host, const std::string& port);
  void BindLocal(const std::string& ip, const std::string& port);
  void StartClientTls();

  // Sends in chunks of at most SendMaxChunk bytes; returns the total sent.
  size_t SendBytes(const char* data, size_t length);
  void SendText(const std::string& s) { SendBytes(s.data(), s.size()); }

  std::string ReceiveChunk(int timeout_ms);
  std::string ReceiveLine(int timeout_ms);
  std::string ReceiveExact(size_t count, int timeout_ms);
  // Appends `count` bytes to `out` in blocks of SendMaxChunk; stops at the
  // first error, keeping only whole blocks read before it.
  void ReceiveToStream(std::string& out, int timeout_ms, uint64_t count);
  bool WaitReadable(int timeout_ms);
  void DrainInput();

  // Graceful close: TLS close, shutdown of sending, drain, then abort.
  void CloseConnection();
  // Closes the handle at once; reports HR_SocketClose even without a handle.
  void AbortConnection();
  // From another thread: makes a send or receive blocked on this socket
  // fail at once. The owning thread's next close releases the handle.
  void WakeBlockedCall();

  // Records an error found by a user of the socket (a response too large,
  // a body source that failed) and reports it like the socket's own.
  void FailWith(int code) {
    SetError(code);
    CheckAndReport();
  }

  // Takes over a handle that is already connected (a local stream pair).
  void AdoptConnectedHandle(net::Handle handle);

  bool HasHandle() const { return handle_ != net::kNoHandle; }
  TCustomSSL& Tls() { return *tls_; }
  net::Handle Handle() const { return handle_; }
  const std::string& ReadBuffer() const { return read_buffer_; }

  int LastErrorCode = 0;
  std::string LastErrorText;
  bool ConvertLineEnd = false;
  size_t MaxLineLength = 0;  // 0: no limit
  TSocketFamily Family = TSocketFamily::SF_Any;
  bool PreferIP4 = true;
  bool InterPacketTimeout = true;
  size_t SendMaxChunk = 65536;
  // Bound on a send that moves nothing, set on the connection when it is
  // made: a peer that stops reading fails the send with 10060. -1: none.
  int SendTimeoutMs = -1;
  // Paces every byte sent, when set; shared by the connections of a run.
  std::shared_ptr<BandwidthLimiter> Limiter;
  std::atomic<bool> StopFlag{false};
  uint64_t TotalReceived = 0;
  uint64_t TotalSent = 0;
  THookSocketStatus OnStatus;
  std::string HTTPTunnelIP, HTTPTunnelPort, HTTPTunnelUser, HTTPTunnelPass;
  int HTTPTunnelTimeout = 30000;

 private:
  bool ResolveEndpoint(const std::string& host, const std::string& port, net::Endpoint& out);
  void ConnectDirect(const std::string& host, const std::string& port);
  void ConnectThroughTunnel(const std::string& host, const std::string& port);
  size_t ReceiveBuffer(char* buffer, size_t length);
  size_t PendingBytes();
  void SetError(int code);
  void CheckAndReport();
  void Report(THookSocketReason reason, const std::string& value);

  net::Handle handle_ = net::kNoHandle;
  // Set by WakeBlockedCall; the socket fails every operation after it.
  std::atomic<bool> aborted_{false};
  // Guards handle_ against WakeBlockedCall from another thread.
  mutable std::mutex handle_mutex_;
  std::string read_buffer_;
  bool last_was_cr_ = false;
  bool last_was_lf_ = false;
  std::unique_ptr<TCustomSSL> tls_;
};

}  // namespace kestrune
