/*
 * Implements a blocking TCP client socket with optional TLS and an HTTP CONNECT tunnel, plus line-
 * and length-based reads on top of the platform net layer. Most operations record their outcome
 * with SetError and then CheckAndReport, which fills in LastErrorText and passes failures to the
 * OnStatus hook; callers read the result from those fields. Bytes read past what a caller asked
 * for are kept in read_buffer_, and ReceiveChunk hands them out first, so ReceiveLine,
 * ReceiveExact and ReceiveChunk can be mixed on one stream. The TLS layer comes from a
 * process-wide factory chosen when a socket is built. WakeBlockedCall lets another thread cut the
 * connection, after which every failure reads as aborted.
 */
#include "transport/tcp_socket.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/crypto.h"
#include "platform/text.h"

namespace kestrune {

namespace {

// Default TLS factory: a socket built while it is current gets a TSSLNone layer.
std::unique_ptr<TCustomSSL> MakeNone(TTCPBlockSocket& socket) {
  return std::make_unique<TSSLNone>(socket);
}

// Read once, in each socket's constructor, so SetTlsPluginClass only affects sockets created after
// the call.
std::atomic<TlsPluginClass> g_tls_plugin_class{&MakeNone};

// DrainInput gives up after this much, so that a peer that never stops
// sending cannot hold a close forever.
constexpr size_t kMaxDrain = 1 << 20;

bool IsDottedIPv4(const std::string& host) {
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

void SetTlsPluginClass(TlsPluginClass make) { g_tls_plugin_class.store(make); }
TlsPluginClass CurrentTlsPluginClass() { return g_tls_plugin_class.load(); }

// Code 0 gives empty text; any code not in the table gives e.g. "Other Winsock error (12345)".
std::string SocketErrorText(int code) {
  switch (code) {
    case 0: return "";
    case 10004: return "Interrupted system call";
    case 10009: return "Bad file number";
    case 10013: return "Permission denied";
    case 10014: return "Bad address";
    case 10022: return "Invalid argument";
    case 10024: return "Too many open files";
    case 10035: return "Operation would block";
    case 10036: return "Operation now in progress";
    case 10037: return "Operation already in progress";
    case 10038: return "Socket operation on nonsocket";
    case 10039: return "Destination address required";
    case 10040: return "Message too long";
    case 10041: return "Protocol wrong type for Socket";
    case 10042: return "Protocol not available";
    case 10043: return "Protocol not supported";
    case 10044: return "Socket not supported";
    case 10045: return "Operation not supported on Socket";
    case 10046: return "Protocol family not supported";
    case 10047: return "Address family not supported";
    case 10048: return "Address already in use";
    case 10049: return "Can't assign requested address";
    case 10050: return "Network is down";
    case 10051: return "Network is unreachable";
    case 10052: return "Network dropped connection on reset";
    case 10053: return "Software caused connection abort";
    case 10054: return "Connection reset by peer";
    case 10055: return "No Buffer space available";
    case 10056: return "Socket is already connected";
    case 10057: return "Socket is not connected";
    case 10058: return "Can't send after Socket shutdown";
    case 10059: return "Too many references:can't splice";
    case 10060: return "Connection timed out";
    case 10061: return "Connection refused";
    case 10062: return "Too many levels of symbolic links";
    case 10063: return "File name is too long";
    case 10064: return "Host is down";
    case 10065: return "No route to host";
    case 10066: return "Directory is not empty";
    case 10067: return "Too many processes";
    case 10068: return "Too many users";
    case 10069: return "Disk quota exceeded";
    case 10070: return "Stale NFS file handle";
    case 10071: return "Too many levels of remote in path";
    case 10091: return "Network subsystem is unusable";
    case 10092: return "Winsock DLL cannot support this application";
    case 10093: return "Winsock not initialized";
    case 10101: return "Disconnect";
    case 11001: return "Host not found";
    case 11002: return "Non authoritative - host not found";
    case 11003: return "Non recoverable error";
    case 11004: return "Valid name, no data record of requested type";
    default: return "Other Winsock error (" + std::to_string(code) + ")";
  }
}

// Builds the TLS layer through the factory current at this moment, handing it this socket.
TTCPBlockSocket::TTCPBlockSocket() : tls_(CurrentTlsPluginClass()(*this)) {}

TTCPBlockSocket::~TTCPBlockSocket() {
  // Runs the close while OnStatus is still set, so its reports still reach the hook; only then is
  // the hook dropped.
  CloseConnection();
  OnStatus = nullptr;
}

void TTCPBlockSocket::Report(THookSocketReason reason, const std::string& value) {
  if (OnStatus) OnStatus(*this, reason, value);
}

void TTCPBlockSocket::SetError(int code) {
  // Once another thread has cut the connection, every failure is that cut.
  if (code != 0 && aborted_.load()) code = kErrAborted;
  LastErrorCode = code;
  LastErrorText = SocketErrorText(code);
}

void TTCPBlockSocket::CheckAndReport() {
  // Refreshes the text because LastErrorCode may have been set without SetError.
  LastErrorText = SocketErrorText(LastErrorCode);
  // A TLS failure takes the TLS layer's own message when it has one, which says more than the
  // generic text.
  if (LastErrorCode == kErrTls && tls_->LastErrorCode != 0 && !tls_->LastErrorText.empty()) {
    LastErrorText = tls_->LastErrorText;
  }
  // Would-block and in-progress are not failures of a blocking call, so they are not reported.
  if (LastErrorCode != 0 && LastErrorCode != kErrWouldBlock && LastErrorCode != kErrInProgress) {
    Report(HR_Error, std::to_string(LastErrorCode) + "," + LastErrorText);
  }
}

bool TTCPBlockSocket::ResolveEndpoint(const std::string& host, const std::string& port,
                                      net::Endpoint& out) {
  Report(HR_ResolvingBegin, host + ":" + port);
  SetError(0);
  net::Family family = Family == TSocketFamily::SF_IP4   ? net::Family::kIPv4
                       : Family == TSocketFamily::SF_IP6 ? net::Family::kIPv6
                                                         : net::Family::kAny;
  // Only with no socket yet and no fixed family does the host's form pick the family; a host
  // containing ':' is treated as IPv6 even if it also passed the dotted test.
  if (!HasHandle() && family == net::Family::kAny) {
    if (IsDottedIPv4(host)) family = net::Family::kIPv4;
    if (text::Contains(host, ":")) family = net::Family::kIPv6;
  }
  SetError(net::Resolve(host, port, family, PreferIP4, out));
  Report(HR_ResolvingEnd, net::AddressText(out) + ":" + port);
  return LastErrorCode == 0;
}

void TTCPBlockSocket::ConnectTo(const std::string& host, const std::string& port) {
  // A non-empty HTTPTunnelIP sends every connect through the CONNECT tunnel.
  if (!HTTPTunnelIP.empty()) {
    ConnectThroughTunnel(host, port);
  } else {
    ConnectDirect(host, port);
  }
}

void TTCPBlockSocket::ConnectDirect(const std::string& host, const std::string& port) {
  net::Endpoint endpoint;
  if (ResolveEndpoint(host, port, endpoint)) {
    bool created = true;
    // A handle may already exist from BindLocal; then it is reused, and the counters and buffer
    // are not reset here.
    if (!HasHandle()) {
      StopFlag = false;
      TotalReceived = TotalSent = 0;
      SetError(0);
      read_buffer_.clear();
      net::Handle h = net::kNoHandle;
      SetError(net::CreateTcpSocket(endpoint.family, h));
      {
        std::lock_guard<std::mutex> lock(handle_mutex_);
        handle_ = h;
      }
      created = HasHandle();
      CheckAndReport();
      if (created) Report(HR_SocketCreate, endpoint.family == net::Family::kIPv6 ? "IPv6" : "IPv4");
    }
    if (created) {
      // Checks the abort flag before the blocking connect, so a cut made before this point is not
      // overridden by a connect attempt.
      SetError(aborted_.load() ? kErrAborted : net::Connect(handle_, endpoint));
      if (LastErrorCode == 0 && SendTimeoutMs > 0) net::SetSendTimeout(handle_, SendTimeoutMs);
      if (LastErrorCode == 0) net::SetNoDelay(handle_);
      // Leftover bytes and line-end state from an earlier connection must not leak into the new
      // one.
      read_buffer_.clear();
      last_was_cr_ = last_was_lf_ = false;
    }
  }
  CheckAndReport();
  Report(HR_Connect, host + ":" + port);
}

void TTCPBlockSocket::ConnectThroughTunnel(const std::string& host, const std::string& port) {
  // Connects to the tunnel endpoint first; the CONNECT request then names the real target.
  ConnectDirect(HTTPTunnelIP, HTTPTunnelPort);
  if (LastErrorCode != 0) return;
  std::string request = "CONNECT " + host + ":" + port + " HTTP/1.0\r\n";
  if (!HTTPTunnelUser.empty()) {
    request += "Proxy-Authorization: Basic " +
               crypto::Base64Encode(HTTPTunnelUser + ":" + HTTPTunnelPass) + "\r\n";
  }
  SendText(request + "\r\n");
  if (LastErrorCode != 0) return;
  std::string status = ReceiveLine(HTTPTunnelTimeout);
  // Reads and drops the tunnel's header lines up to the empty line, so the next read starts at the
  // target's data.
  for (std::string line = status; LastErrorCode == 0 && !line.empty();) {
    line = ReceiveLine(HTTPTunnelTimeout);
  }
  if (LastErrorCode != 0) return;
  // Index 9 is the first digit of the status code: "HTTP/1.1 200 Connection established" has '2'
  // there and is accepted, while a 407 reply becomes 10061, which the table names "Connection
  // refused".
  bool accepted = text::StartsWith(text::ToUpperAscii(status), "HTTP/") && status.size() > 11 &&
                  status[9] == '2';
  if (!accepted) {
    SetError(10061);
    CheckAndReport();
  }
}

void TTCPBlockSocket::BindLocal(const std::string& ip, const std::string& port) {
  // A wildcard address with port "0" and no fixed family needs no bind, and skipping it lets
  // ConnectDirect create the socket in whatever family the target resolves to.
  if (!HasHandle() && Family == TSocketFamily::SF_Any && (ip == "0.0.0.0" || ip == "::0") &&
      port == "0") {
    return;
  }
  net::Endpoint endpoint;
  if (!ResolveEndpoint(ip, port, endpoint)) return;
  if (!HasHandle()) {
    net::Handle h = net::kNoHandle;
    SetError(net::CreateTcpSocket(endpoint.family, h));
    std::lock_guard<std::mutex> lock(handle_mutex_);
    handle_ = h;
  }
  if (HasHandle()) SetError(net::Bind(handle_, endpoint));
  CheckAndReport();
  net::Endpoint local;
  if (LastErrorCode == 0 && net::LocalEndpoint(handle_, local) == 0) {
    Report(HR_Bind, net::AddressText(local) + ":" + std::to_string(net::PortOf(local)));
  }
}

void TTCPBlockSocket::StartClientTls() {
  SetError(0);
  // kErrTls makes CheckAndReport show the TLS layer's message.
  if (!tls_->ClientHandshake()) SetError(kErrTls);
  CheckAndReport();
}

size_t TTCPBlockSocket::SendBytes(const char* data, size_t length) {
  // exchange(false) consumes a stop request, so it fails only this call and the next call
  // proceeds.
  if (StopFlag.exchange(false) || aborted_.load()) {
    SetError(kErrAborted);
    CheckAndReport();
    return 0;
  }
  SetError(0);
  size_t total = 0;
  while (total < length) {
    // Sends at most SendMaxChunk per round; a Limiter may shrink that further, and Grant receives
    // aborted_.
    size_t chunk = std::min(SendMaxChunk, length - total);
    if (Limiter) chunk = Limiter->Grant(chunk, aborted_);
    long n;
    if (tls_->TlsActive()) {
      n = tls_->TlsWrite(data + total, chunk);
      if (n <= 0) SetError(kErrTls);
    } else {
      int error = 0;
      n = net::Send(handle_, data + total, chunk, error);
      SetError(error);
    }
    // A failed or zero-byte write ends the loop, so the return value counts only bytes actually
    // sent.
    if (LastErrorCode != 0 || n <= 0) break;
    total += static_cast<size_t>(n);
    TotalSent += static_cast<uint64_t>(n);
    Report(HR_WriteCount, std::to_string(n));
  }
  CheckAndReport();
  return total;
}

size_t TTCPBlockSocket::PendingBytes() {
  // Bytes already decrypted inside TLS do not show on the raw socket, so they are counted first.
  if (tls_->TlsActive()) {
    size_t n = tls_->TlsPending();
    if (n > 0) return n;
  }
  return HasHandle() ? net::PendingBytes(handle_) : 0;
}

size_t TTCPBlockSocket::ReceiveBuffer(char* buffer, size_t length) {
  if (StopFlag.exchange(false) || aborted_.load()) {
    SetError(kErrAborted);
    CheckAndReport();
    return 0;
  }
  long n;
  if (tls_->TlsActive()) {
    n = tls_->TlsRead(buffer, length);
    // A TLS read of 0 and a plain receive of 0 both mean the peer closed, reported as
    // kErrConnReset.
    SetError(n < 0 ? kErrTls : n == 0 ? kErrConnReset : 0);
  } else {
    int error = 0;
    n = net::Receive(handle_, buffer, length, error);
    SetError(n == 0 ? kErrConnReset : error);
  }
  CheckAndReport();
  if (n <= 0) return 0;
  TotalReceived += static_cast<uint64_t>(n);
  Report(HR_ReadCount, std::to_string(n));
  return static_cast<size_t>(n);
}

bool TTCPBlockSocket::WaitReadable(int timeout_ms) {
  bool readable = false;
  if (!HasHandle()) {
    SetError(10038);
  } else {
    SetError(net::WaitReadable(handle_, timeout_ms, readable));
  }
  CheckAndReport();
  if (readable) Report(HR_CanRead, "");
  return readable;
}

// Buffered leftovers are returned first and alone, with no socket read, so a caller may get fewer
// bytes than the socket holds.
std::string TTCPBlockSocket::ReceiveChunk(int timeout_ms) {
  SetError(0);
  std::string result;
  if (!read_buffer_.empty()) {
    result.swap(read_buffer_);
  } else {
    std::this_thread::yield();
    size_t n = PendingBytes();
    // Readable yet nothing pending means the peer closed, so kErrConnReset; not readable with no
    // error means the wait ran out, so kErrTimedOut.
    if (n == 0 && WaitReadable(timeout_ms)) {
      n = PendingBytes();
      if (n == 0) SetError(kErrConnReset);
    } else if (n == 0 && LastErrorCode == 0) {
      SetError(kErrTimedOut);
    }
    if (n > 0) {
      result.resize(n);
      result.resize(ReceiveBuffer(result.data(), n));
    }
  }
  if (ConvertLineEnd && !result.empty()) {
    // Drops the second half of a CR LF or LF CR pair that was split across reads, using the flag
    // ReceiveLine left.
    if (last_was_cr_ && result[0] == '\n') result.erase(0, 1);
    if (last_was_lf_ && !result.empty() && result[0] == '\r') result.erase(0, 1);
    last_was_cr_ = last_was_lf_ = false;
  }
  CheckAndReport();
  return result;
}

std::string TTCPBlockSocket::ReceiveLine(int timeout_ms) {
  SetError(0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string buffer, line;
  for (;;) {
    int wait = timeout_ms;
    // Without InterPacketTimeout the whole line must arrive before one deadline, so each wait gets
    // only the time left; with it, each wait gets the full timeout_ms, and a negative timeout has
    // no deadline.
    if (!InterPacketTimeout && timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) {
        SetError(kErrTimedOut);
        break;
      }
      wait = static_cast<int>(left);
    }
    buffer += ReceiveChunk(wait);
    if (LastErrorCode != 0) break;
    size_t end = std::string::npos, end_length = 0;
    if (ConvertLineEnd) {
      end = buffer.find_first_of("\r\n");
      if (end != std::string::npos) {
        char first = buffer[end];
        // With ConvertLineEnd a lone CR or LF ends a line too, and CRLF or LFCR count as one end;
        // a lone end at the buffer's last byte sets a flag so ReceiveChunk drops a matching
        // partner at the start of the next chunk.
        bool pair = end + 1 < buffer.size() && buffer[end + 1] == (first == '\r' ? '\n' : '\r');
        end_length = pair ? 2 : 1;
        if (!pair) (first == '\r' ? last_was_cr_ : last_was_lf_) = true;
      }
    } else {
      end = buffer.find("\r\n");
      end_length = 2;
    }
    size_t line_length = end == std::string::npos ? buffer.size() : end;
    // Checked on the partial line too, so an endless line stops at MaxLineLength with
    // kErrNoBuffers instead of growing the buffer.
    if (MaxLineLength != 0 && line_length > MaxLineLength) {
      SetError(kErrNoBuffers);
      break;
    }
    if (end != std::string::npos) {
      line = buffer.substr(0, end);
      // Everything after the line end goes back to read_buffer_ for the next read.
      read_buffer_ = buffer.substr(end + end_length);
      break;
    }
  }
  if (LastErrorCode != 0) line.clear();
  CheckAndReport();
  return line;
}

std::string TTCPBlockSocket::ReceiveExact(size_t count, int timeout_ms) {
  SetError(0);
  std::string result;
  while (result.size() < count) {
    std::string chunk = ReceiveChunk(timeout_ms);
    if (LastErrorCode != 0) return std::string();
    size_t take = std::min(count - result.size(), chunk.size());
    result.append(chunk, 0, take);
    // read_buffer_ is empty here because ReceiveChunk swapped it out, so the surplus replaces
    // nothing.
    if (take < chunk.size()) read_buffer_ = chunk.substr(take);
  }
  return result;
}

void TTCPBlockSocket::ReceiveToStream(std::string& out, int timeout_ms, uint64_t count) {
  // Reads in SendMaxChunk blocks, e.g. count 10 with SendMaxChunk 4 reads 4, 4, then 2, and stops
  // appending at the first error.
  uint64_t blocks = count / SendMaxChunk;
  size_t rest = static_cast<size_t>(count % SendMaxChunk);
  for (uint64_t i = 0; i < blocks; ++i) {
    std::string block = ReceiveExact(SendMaxChunk, timeout_ms);
    if (LastErrorCode != 0) return;
    out += block;
  }
  if (rest > 0) {
    std::string block = ReceiveExact(rest, timeout_ms);
    if (LastErrorCode == 0) out += block;
  }
}

void TTCPBlockSocket::DrainInput() {
  // The short sleep gives in-flight data a moment to arrive before the pending count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  size_t drained = 0;
  while ((!read_buffer_.empty() || PendingBytes() >= 1) && drained < kMaxDrain) {
    drained += ReceiveChunk(0).size();
    if (LastErrorCode != 0) break;
  }
  // Errors during draining are cleared so that a close is not reported as a failure.
  SetError(0);
}

void TTCPBlockSocket::CloseConnection() {
  if (tls_->TlsActive()) tls_->CloseTls();
  // The graceful shutdown and drain happen only on a connection with no error; otherwise it is
  // just closed.
  if (HasHandle() && LastErrorCode == 0) {
    net::ShutdownSend(handle_);
    DrainInput();
  }
  AbortConnection();
}

void TTCPBlockSocket::AbortConnection() {
  {
    std::lock_guard<std::mutex> lock(handle_mutex_);
    if (handle_ != net::kNoHandle) net::Close(handle_);
    handle_ = net::kNoHandle;
  }
  // Resets the family so the next connect may pick IPv4 or IPv6 afresh.
  Family = TSocketFamily::SF_Any;
  Report(HR_SocketClose, "");
}

void TTCPBlockSocket::WakeBlockedCall() {
  std::lock_guard<std::mutex> lock(handle_mutex_);
  // Set under the handle lock so that a handle being installed or closed at the same time is not
  // missed; shutting down both directions wakes any blocked send or receive.
  aborted_.store(true);
  if (handle_ != net::kNoHandle) net::ShutdownBoth(handle_);
}

void TTCPBlockSocket::AdoptConnectedHandle(net::Handle handle) {
  {
    std::lock_guard<std::mutex> lock(handle_mutex_);
    // The new handle replaces any previous one, which is closed; buffered bytes and line-end state
    // are cleared.
    if (handle_ != net::kNoHandle) net::Close(handle_);
    handle_ = handle;
  }
  read_buffer_.clear();
  last_was_cr_ = last_was_lf_ = false;
  SetError(0);
}

}  // namespace kestrune
