/*
 * Sends one HTTP/1.x request at a time over a socket it keeps between requests, and stores the
 * response in Document or passes it to BodySink. PerformRequest puts its own header lines ahead of
 * the caller's Headers and connects through EnsureConnection. It then sends the headers and the
 * body, from Document or a BodySource, optionally after a 100-continue answer, and hands over to
 * ReceiveResponse. ReceiveResponse resets the message, reads the status and headers against one
 * deadline, and picks how to read the body from Content-Length or Transfer-Encoding. Every failure
 * travels in Sock.LastErrorCode, which each step checks before going on.
 */
#include "transport/http_client.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "platform/crypto.h"
#include "platform/text.h"

namespace kestrune {

namespace {

// Bodies smaller than this go out in one send together with the headers; larger ones are sent in
// pieces of this size.
constexpr size_t kSendChunk = 65536;

// Returns -1 for any character that is not a hexadecimal digit, which callers test for.
int HexDigit(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

// A decimal integer with an optional sign; nothing else.
bool ParseInteger(const std::string& s, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  if (i >= s.size()) return false;
  int64_t value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    // Stops before value * 10 + 9 could pass INT64_MAX, so a number that is too long is refused
    // rather than wrapped.
    if (value > (INT64_MAX - 9) / 10) return false;
    value = value * 10 + (s[i] - '0');
  }
  out = negative ? -value : value;
  return true;
}

// The hexadecimal chunk size; 0 when the text is not hexadecimal, and
// UINT64_MAX when it is too large to count.
uint64_t ParseHex(const std::string& s) {
  if (s.empty()) return 0;
  uint64_t value = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return 0;
    // The check comes before the shift, because any value above UINT64_MAX >> 4 would lose its top
    // bits.
    if (value > (UINT64_MAX >> 4)) return UINT64_MAX;
    value = value * 16 + static_cast<uint64_t>(d);
  }
  return value;
}

// When c is absent, find gives npos and substr returns the whole string.
std::string BeforeFirst(const std::string& s, char c) {
  return s.substr(0, s.find(c));
}

// The trimmed text after the first blank, or nothing when there is no blank.
bool AfterFirstBlank(const std::string& s, std::string& out) {
  size_t blank = s.find(' ');
  if (blank == std::string::npos) return false;
  out = text::Trim(s.substr(blank + 1));
  return true;
}

// A "%" not followed by two hexadecimal digits is kept as it is: "a%41" gives "aA", while "a%4"
// stays "a%4".
std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

FileBodySource::FileBodySource(const std::string& path) : file_(path), size_(file_.Size()) {}

UrlParts SplitUrl(const std::string& url) {
  UrlParts u;
  std::string rest = url;
  size_t sep = url.find("://");
  if (sep != std::string::npos) {
    u.scheme = url.substr(0, sep);
    rest = url.substr(sep + 3);
  }
  std::string upper = text::ToUpperAscii(u.scheme);
  // HTTPS and FTP get their default ports; other schemes keep whatever port UrlParts holds by
  // default.
  if (upper == "HTTPS") u.port = "443";
  if (upper == "FTP") u.port = "21";
  size_t slash = rest.find('/');
  size_t at = rest.find('@');
  // An "@" counts as user information only before the first "/". In "h/a@b" it belongs to the
  // path.
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
    std::string credentials = rest.substr(0, at);
    size_t colon = credentials.find(':');
    u.user = PercentDecode(credentials.substr(0, colon));
    if (colon != std::string::npos) u.password = PercentDecode(credentials.substr(colon + 1));
    rest = rest.substr(at + 1);
    slash = rest.find('/');
  }
  std::string authority = rest.substr(0, slash);
  u.path = slash == std::string::npos ? "" : rest.substr(slash + 1);
  // Handles a bracketed IPv6 literal: "[::1]:8080" gives host "::1" and port "8080". Splitting at
  // the first colon would cut the address apart.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    u.host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':') {
      u.port = authority.substr(close + 2);
    }
  } else {
    size_t colon = authority.find(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) u.port = authority.substr(colon + 1);
  }
  if (u.host.empty()) u.host = "localhost";
  size_t question = u.path.find('?');
  // The path keeps its query, so the target carries it too. For example, "h/k?x=1" gives path
  // "k?x=1", query "x=1" and target "/k?x=1".
  if (question != std::string::npos) u.query = u.path.substr(question + 1);
  u.target = "/" + u.path;
  return u;
}

// Joins one header line with the continuation lines after it, and moves index past every line it
// used. A continuation line starts with a blank or tab, a quote, a colon or an equals sign. The
// last raw line is never joined, because the loop needs index + 1 < size.
std::string JoinFoldedHeader(const std::vector<std::string>& lines, size_t& index) {
  std::string line = lines[index++];
  if (!line.empty()) {
    while (index + 1 < lines.size()) {
      std::string next = text::ReplaceAll(lines[index], "\t", " ");
      if (next.empty() || (next[0] != ' ' && next[0] != '"' && next[0] != ':' && next[0] != '=')) {
        break;
      }
      line += " " + text::Trim(next);
      ++index;
    }
  }
  return text::TrimRight(line);
}

THTTPSend::THTTPSend() {
  Sock.ConvertLineEnd = true;
  Sock.MaxLineLength = MaxHeaderLine;
  ResetMessage();
}

THTTPSend::~THTTPSend() = default;

void THTTPSend::ResetMessage() {
  // Clears everything that belongs to one message, including the body source. A source set for one
  // request is therefore gone once ReceiveResponse has run.
  RangeStart = RangeEnd = 0;
  Document.clear();
  Headers.clear();
  MimeType = "text/html";
  body_source_.reset();
}

void THTTPSend::SetBodySource(std::unique_ptr<BodySource> source) {
  // Clearing Document means a source and Document are never both sent.
  Document.clear();
  body_source_ = std::move(source);
}

std::string THTTPSend::BuildHeaderBlock() const {
  std::string block;
  for (const std::string& line : Headers) block += line + "\r\n";
  return block;
}

std::string THTTPSend::HostHeaderValue(const std::string& url) const {
  UrlParts u = SplitUrl(url);
  std::string host = text::Contains(u.host, ":") ? "[" + u.host + "]" : u.host;
  bool default_port = u.port == "80" || (OmitDefaultPort && u.port == "443" &&
                                         text::ToUpperAscii(u.scheme) == "HTTPS");
  return AddPortNumberToHost && !default_port ? host + ":" + u.port : host;
}

bool THTTPSend::PerformRequest(const std::string& method, const std::string& url) {
  // Starts at 500, so a request that fails before any answer arrives reads as a server error.
  ResultCode = 500;
  ResultString.clear();
  DownloadSize = UploadSize = 0;
  interim_status_.clear();
  UrlParts u = SplitUrl(url);
  // Credentials come only with the URL (a health-check service's PingURL).
  const std::string& user = u.user;
  const std::string& pass = u.password;

  bool https = text::ToUpperAscii(u.scheme) == "HTTPS";
  // For https the proxy is a tunnel set on the socket. For plain http the request goes to the
  // proxy itself, with an absolute target (through_proxy_).
  if (https) {
    Sock.HTTPTunnelIP = ProxyHost;
    Sock.HTTPTunnelPort = ProxyPort;
    Sock.HTTPTunnelUser = ProxyUser;
    Sock.HTTPTunnelPass = ProxyPass;
  } else {
    Sock.HTTPTunnelIP.clear();
    Sock.HTTPTunnelPort.clear();
    Sock.HTTPTunnelUser.clear();
    Sock.HTTPTunnelPass.clear();
  }
  through_proxy_ = !ProxyHost.empty() && !https;

  uint64_t body_size = body_source_ ? body_source_->Size() : Document.size();
  // A body given as a source goes out with its headers even when it is
  // empty: a signed upload of an empty part must still say what it sends.
  bool sending = body_size > 0 || body_source_ != nullptr;
  // A 100-continue wait is used only with HTTP/1.1 and a body to send.
  bool expect = Status100 && sending && Protocol == "1.1";

  // The lines ahead of the caller's, in the order they go on the wire.
  std::vector<std::string> top;
  std::string target =
      through_proxy_ ? u.scheme + "://" + u.host + ":" + u.port + u.target : u.target;
  if (target == "/*") target = "*";
  std::string request_line = text::ToUpperAscii(method) + " " + target + " HTTP/" + Protocol;
  top.push_back(request_line);
  top.push_back("Host: " + HostHeaderValue(url));
  if (through_proxy_ && !ProxyUser.empty()) {
    top.push_back("Proxy-Authorization: Basic " +
                  crypto::Base64Encode(ProxyUser + ":" + ProxyPass));
  }
  if (!user.empty())
    top.push_back("Authorization: Basic " + crypto::Base64Encode(user + ":" + pass));
  // Through a proxy the connection header is named Proxy-Connection.
  std::string prefix = through_proxy_ ? "Proxy-" : "";
  if (KeepAlive) {
    top.push_back("Keep-Alive: " + std::to_string(KeepAliveTimeout));
    top.push_back(prefix + "Connection: keep-alive");
  } else {
    top.push_back(prefix + "Connection: close");
  }
  // A RangeEnd below RangeStart gives an open range: start 100 with end 0 gives "bytes=100-". When
  // both are 0, no Range header is sent.
  if (RangeStart > 0 || RangeEnd > 0) {
    top.push_back("Range: bytes=" + std::to_string(RangeStart) + "-" +
                  (RangeEnd >= RangeStart ? std::to_string(RangeEnd) : ""));
  }
  if (!UserAgent.empty()) top.push_back("User-Agent: " + UserAgent);
  if (sending) {
    if (!MimeType.empty()) top.push_back("Content-Type: " + MimeType);
    top.push_back("Content-Length: " + std::to_string(body_size));
  }
  if (expect) top.push_back("Expect: 100-continue");
  // The built lines go before the caller's Headers, and an empty last line ends the header block.
  Headers.insert(Headers.begin(), top.begin(), top.end());
  if (!Headers.back().empty()) Headers.push_back("");

  // For plain http through a proxy, the socket connects to the proxy. Otherwise it connects to the
  // URL's host, and any https tunnel is handled inside the socket.
  TargetHost = through_proxy_ ? ProxyHost : u.host;
  TargetPort = through_proxy_ ? ProxyPort : u.port;

  // On failure the remembered host and port are forgotten, so the next request opens a new
  // connection.
  if (!EnsureConnection(https)) {
    ConnectedHost.clear();
    ConnectedPort.clear();
    return false;
  }

  std::string block = BuildHeaderBlock();
  // Sends the headers alone and reads the interim answer, skipping empty lines and dropping the
  // rest of its header block. The body follows only on a 1xx code. Any other status line stays in
  // interim_status_ as the final answer for ReceiveResponse.
  if (expect) {
    Sock.SendText(block);
    if (Sock.LastErrorCode != 0) return false;
    std::string line;
    for (size_t n = 0; line.empty() && Sock.LastErrorCode == 0 && n < MaxHeaderLines; ++n) {
      line = Sock.ReceiveLine(Timeout);
    }
    ParseStatusLine(line);
    interim_status_ = line;
    for (size_t n = 0; Sock.LastErrorCode == 0 && n < MaxHeaderLines; ++n) {
      if (Sock.ReceiveLine(Timeout).empty()) break;
    }
    if (ResultCode >= 100 && ResultCode <= 199) {
      interim_status_.clear();
      UploadSize = static_cast<int64_t>(body_size);
      SendBody();
    }
  } else if (sending && body_size < kSendChunk) {
    // A small body is read whole and sent in the same write as the headers. A source that throws
    // or ends early fails the request with kErrAborted before anything is sent.
    std::string whole = block;
    if (body_source_) {
      std::string body(static_cast<size_t>(body_size), '\0');
      body_source_->Rewind();
      size_t got = 0;
      try {
        while (got < body.size()) {
          size_t n = body_source_->Read(body.data() + got, body.size() - got);
          if (n == 0) break;
          got += n;
        }
      } catch (const std::exception&) {
        got = 0;
      }
      if (got != body.size()) {
        Sock.FailWith(kErrAborted);
        return false;
      }
      whole += body;
    } else {
      whole += Document;
    }
    Sock.SendText(whole);
    // In this branch UploadSize counts the header bytes too; the other branches count only the
    // body.
    UploadSize = static_cast<int64_t>(whole.size());
  } else if (sending) {
    Sock.SendText(block);
    UploadSize = static_cast<int64_t>(body_size);
    if (Sock.LastErrorCode == 0) SendBody();
  } else {
    Sock.SendText(block);
  }
  if (Sock.LastErrorCode != 0) {
    // A server that refuses a large body may answer and close while the body
    // is still going out: its answer is still worth reading, though the
    // request has failed.
    if (Sock.LastErrorCode == kErrConnReset) ReceiveResponse(method);
    return false;
  }
  return ReceiveResponse(method);
}

bool THTTPSend::SendBody() {
  if (!body_source_) {
    Sock.SendBytes(Document.data(), Document.size());
    return Sock.LastErrorCode == 0;
  }
  // left is the count of bytes still owed. A throw sets it to 1, so the length check below fails
  // the request.
  std::string buffer(kSendChunk, '\0');
  uint64_t left = body_source_->Size();
  try {
    body_source_->Rewind();
    while (left > 0 && Sock.LastErrorCode == 0) {
      size_t n = body_source_->Read(buffer.data(),
                                    static_cast<size_t>(std::min<uint64_t>(left, kSendChunk)));
      if (n == 0) break;
      Sock.SendBytes(buffer.data(), n);
      left -= n;
    }
  } catch (const std::exception&) {
    left = 1;
  }
  // A source that fails or ends early cannot deliver the announced length.
  if (left > 0 && Sock.LastErrorCode == 0) Sock.FailWith(kErrAborted);
  return Sock.LastErrorCode == 0;
}

std::string THTTPSend::ReceiveHeaderLine(std::chrono::steady_clock::time_point deadline) {
  // Milliseconds left until the deadline. If the deadline has passed, the call fails with
  // kErrTimedOut and returns an empty line.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
  if (left <= 0) {
    Sock.FailWith(kErrTimedOut);
    return "";
  }
  // The line's own wait ends at the deadline, however the bytes trickle in.
  bool per_packet = Sock.InterPacketTimeout;
  Sock.InterPacketTimeout = false;
  std::string line = Sock.ReceiveLine(static_cast<int>(std::min<long long>(left, INT_MAX)));
  // Restores the caller's per-packet setting.
  Sock.InterPacketTimeout = per_packet;
  return line;
}

bool THTTPSend::ReceiveResponse(const std::string& method) {
  // A status line already read during the 100-continue wait becomes this response's status line,
  // and no new one is read.
  bool have_interim = !interim_status_.empty();
  std::string interim = interim_status_;
  interim_status_.clear();
  ResetMessage();
  int64_t size = -1;
  // Until a Content-Length or chunked coding says otherwise, the body runs until the server closes
  // the connection.
  TransferMode = TTransferMode::UntilClose;
  // The status line and the header block must arrive within Timeout in all:
  // a server that sends them a byte at a time cannot stretch the request.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(HeaderTimeout > 0 ? HeaderTimeout : Timeout);

  if (have_interim) {
    Headers.push_back(interim);
  } else {
    // Leading empty lines are skipped, up to MaxHeaderLines across the whole loop, and 100
    // responses are looped past. A line that is not a status line goes into Document with
    // ResultCode 0, which ends the loop.
    for (size_t skipped = 0;;) {
      std::string line;
      do {
        line = ReceiveHeaderLine(deadline);
      } while (line.empty() && Sock.LastErrorCode == 0 && ++skipped < MaxHeaderLines);
      // If only empty lines came, up to the limit, the request fails with kErrNoBuffers.
      if (line.empty() && Sock.LastErrorCode == 0) Sock.FailWith(kErrNoBuffers);
      if (text::StartsWith(text::ToUpperAscii(line), "HTTP/")) {
        Headers.push_back(line);
        ParseStatusLine(line);
      } else {
        Document += line + "\r\n";
        ResultCode = 0;
      }
      if (Sock.LastErrorCode != 0 || ResultCode != 100) break;
    }
  }

  // Any protocol other than 1.1 closes after the response. So does a Connection: close header, or
  // Proxy-Connection: close through a proxy.
  to_close_ = Protocol != "1.1";
  if (!Headers.empty()) {
    std::vector<std::string> raw;
    for (;;) {
      std::string line = ReceiveHeaderLine(deadline);
      if (Sock.LastErrorCode != 0) break;
      raw.push_back(line);
      if (line.empty()) break;
      // More than MaxHeaderLines raw lines fails the response.
      if (raw.size() > MaxHeaderLines) {
        Sock.FailWith(kErrNoBuffers);
        break;
      }
    }
    for (size_t i = 0; i < raw.size();) {
      std::string line = JoinFoldedHeader(raw, i);
      Headers.push_back(line);
      std::string upper = text::ToUpperAscii(line);
      std::string value;
      if (text::StartsWith(upper, "CONTENT-LENGTH:")) {
        int64_t n = -1;
        // A Content-Length that is not a plain integer leaves the mode unchanged. Chunked coding
        // beats a length in either order, because Identity replaces only UntilClose.
        size = AfterFirstBlank(line, value) && ParseInteger(value, n) ? n : -1;
        if (size != -1 && TransferMode == TTransferMode::UntilClose) {
          TransferMode = TTransferMode::Identity;
        }
      }
      if (text::StartsWith(upper, "CONTENT-TYPE:") && AfterFirstBlank(line, value))
        MimeType = value;
      if (text::StartsWith(upper, "TRANSFER-ENCODING:") && text::Contains(upper, "CHUNKED")) {
        TransferMode = TTransferMode::Chunked;
      }
      const char* connection = through_proxy_ ? "PROXY-CONNECTION:" : "CONNECTION:";
      if (text::StartsWith(upper, connection) && text::Contains(upper, "CLOSE")) to_close_ = true;
    }
  }

  bool result = Sock.LastErrorCode == 0;
  if (result) {
    // HEAD, 204 and 304 answers have no body, whatever their headers say.
    if (method != "HEAD" && ResultCode != 204 && ResultCode != 304) {
      switch (TransferMode) {
        case TTransferMode::UntilClose:
          result = ReadBodyUntilClose();
          break;
        case TTransferMode::Identity:
          result = ReadBodyOfLength(size);
          break;
        case TTransferMode::Chunked:
          result = ReadBodyChunked();
          break;
      }
    }
    // The socket is closed and forgotten only after a read that succeeded.
    if (to_close_) {
      Sock.CloseConnection();
      ConnectedHost.clear();
      ConnectedPort.clear();
    }
  }
  return result;
}

void THTTPSend::ParseStatusLine(const std::string& line) {
  std::string s;
  if (!AfterFirstBlank(line, s)) s = text::Trim(line);
  int64_t code = 0;
  // "HTTP/1.1 404 Not Found" gives code 404 and reason "Not Found". A line with no blank is parsed
  // whole, and a code that is not a number gives 0.
  ResultCode =
      ParseInteger(text::Trim(BeforeFirst(s, ' ')), code) && code >= INT_MIN && code <= INT_MAX
          ? static_cast<int>(code)
          : 0;
  std::string reason;
  ResultString = AfterFirstBlank(s, reason) ? reason : "";
}

bool THTTPSend::BodyFits(uint64_t more) {
  if (Streaming()) return true;
  // Written as a subtraction so that Document.size() + more cannot overflow. Streamed bodies have
  // no size cap.
  if (more <= MaxBodySize && Document.size() <= MaxBodySize - more) return true;
  Sock.FailWith(kErrNoBuffers);
  return false;
}

bool THTTPSend::Streaming() const {
  // Only 200 and 206 bodies go to BodySink. Other bodies stay in Document, within MaxBodySize.
  return BodySink && (ResultCode == 200 || ResultCode == 206);
}

bool THTTPSend::TakeBody(const std::string& chunk) {
  if (!Streaming()) {
    Document += chunk;
    return true;
  }
  if (chunk.empty() || BodySink(chunk.data(), chunk.size())) return true;
  Sock.FailWith(kErrAborted);  // the sink could not take it (a full disk)
  return false;
}

bool THTTPSend::ReadBodyUntilClose() {
  for (;;) {
    std::string chunk = Sock.ReceiveChunk(Timeout);
    // Reads until some error occurs. Only a connection reset, meaning the server closed, counts as
    // the end of the body and is cleared; any other error fails.
    if (Sock.LastErrorCode != 0) break;
    if (!BodyFits(chunk.size()) || !TakeBody(chunk)) return false;
  }
  if (Sock.LastErrorCode != kErrConnReset) return false;
  Sock.LastErrorCode = 0;
  Sock.LastErrorText.clear();
  return true;
}

bool THTTPSend::ReadBodyOfLength(int64_t length) {
  // A length of zero or less leaves nothing to read.
  if (length < 1) return true;
  if (!BodyFits(static_cast<uint64_t>(length))) return false;
  DownloadSize = length;
  if (!Streaming()) {
    Sock.ReceiveToStream(Document, Timeout, static_cast<uint64_t>(length));
    return Sock.LastErrorCode == 0;
  }
  // A streamed body passes in blocks; none of it stays here.
  for (uint64_t left = static_cast<uint64_t>(length); left > 0;) {
    // Reads in blocks no larger than Sock.SendMaxChunk.
    size_t block = static_cast<size_t>(std::min<uint64_t>(left, Sock.SendMaxChunk));
    std::string bytes = Sock.ReceiveExact(block, Timeout);
    if (Sock.LastErrorCode != 0 || !TakeBody(bytes)) return false;
    left -= block;
  }
  return true;
}

bool THTTPSend::ReadBodyChunked() {
  for (;;) {
    std::string line;
    // Skips the empty lines between chunks (the line end after each chunk's data), failing after
    // MaxHeaderLines of them.
    for (size_t n = 0; line.empty() && Sock.LastErrorCode == 0; ++n) {
      if (n >= MaxHeaderLines) Sock.FailWith(kErrNoBuffers);
      if (Sock.LastErrorCode == 0) line = Sock.ReceiveLine(Timeout);
    }
    if (Sock.LastErrorCode != 0) break;
    // Extensions after ";" are dropped, so "1a;x=y" gives 26. Size 0, whether from the last chunk
    // or from text that is not hexadecimal, ends the body.
    std::string size_text = text::Trim(BeforeFirst(text::Trim(BeforeFirst(line, ' ')), ';'));
    uint64_t size = ParseHex(size_text);
    if (size == 0) break;
    // The UINT64_MAX that ParseHex returns for a size too large to count fails here, instead of
    // turning negative on conversion.
    if (size > static_cast<uint64_t>(INT64_MAX)) {
      Sock.FailWith(kErrNoBuffers);
      break;
    }
    // Each chunk's data passes through ReadBodyOfLength, so the size cap and streaming apply to
    // every chunk.
    if (!ReadBodyOfLength(static_cast<int64_t>(size))) break;
  }
  return Sock.LastErrorCode == 0;
}

bool THTTPSend::EnsureConnection(bool need_tls) {
  // The connection is reused only for the same host and port, and only when nothing is waiting to
  // be read. An idle keep-alive socket that is readable at once has been closed by the server or
  // holds stray bytes.
  if (Sock.HasHandle() && ConnectedHost == TargetHost && ConnectedPort == TargetPort &&
      !Sock.WaitReadable(0)) {
    return true;
  }
  return OpenConnection(need_tls);
}

bool THTTPSend::OpenConnection(bool need_tls) {
  Sock.CloseConnection();
  // Binds to IPInterface with port "0" before connecting.
  Sock.BindLocal(IPInterface, "0");
  if (Sock.LastErrorCode != 0) return false;
  Sock.SendTimeoutMs = Timeout;
  Sock.ConnectTo(TargetHost, TargetPort);
  if (Sock.LastErrorCode != 0) return false;
  if (need_tls) {
    Sock.Tls().TimeoutMs = Timeout;
    // Uses the target host as SNI only for this handshake, and only when the caller set none. It
    // is cleared afterwards so a later connection to another host uses its own.
    bool set_sni = Sock.Tls().SNIHost.empty();
    if (set_sni) Sock.Tls().SNIHost = TargetHost;
    Sock.StartClientTls();
    if (set_sni) Sock.Tls().SNIHost.clear();
    if (Sock.LastErrorCode != 0) return false;
  }
  // The host and port are recorded only after the connection and any TLS handshake have succeeded.
  ConnectedHost = TargetHost;
  ConnectedPort = TargetPort;
  return true;
}

}  // namespace kestrune
