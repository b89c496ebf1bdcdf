// THTTPSend: one HTTP/1.x request at a time over the TCP connection it owns.
// It never throws; PerformRequest's result, ResultCode and the socket's
// error tell the outcome.
//
// Limits on what a server may send (a header line, the number of header
// lines, a response body) keep a hostile or broken peer from growing memory
// without bound; going past one is socket error 10055.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "transport/tcp_socket.h"

namespace kestrune {

// A request body read from its source while it is sent, so that a large
// body never sits in memory. Size() is fixed before sending.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual uint64_t Size() const = 0;
  virtual void Rewind() = 0;
  // Reads up to `capacity` bytes; 0 at the end. Throws on a read failure.
  virtual size_t Read(char* buffer, size_t capacity) = 0;
};

// A body read from a file in the platform's file service.
class FileBodySource : public BodySource {
 public:
  explicit FileBodySource(const std::string& path);  // throws when it cannot be opened
  uint64_t Size() const override { return size_; }
  void Rewind() override { file_.Seek(0); }
  size_t Read(char* buffer, size_t capacity) override { return file_.Read(buffer, capacity); }

 private:
  files::InputFile file_;
  uint64_t size_;
};

enum class TTransferMode { UntilClose, Identity, Chunked };

struct UrlParts {
  std::string scheme = "http", user, password, host, port = "80", path, query, target;
};

// Splits an absolute URL; user and password are percent-decoded.
UrlParts SplitUrl(const std::string& url);
// The logical line that starts at `index`, joined with the continuation
// lines after it; `index` moves past what was taken.
std::string JoinFoldedHeader(const std::vector<std::string>& lines, size_t& index);

class THTTPSend {
 public:
  THTTPSend();
  ~THTTPSend();
  THTTPSend(const THTTPSend&) = delete;
  THTTPSend& operator=(const THTTPSend&) = delete;

  void ResetMessage();
  // Sends `method` to `url` (an absolute URL whose path and query are
  // already encoded as they must appear on the wire) and reads the response.
  bool PerformRequest(const std::string& method, const std::string& url);
  // The value of the Host line that PerformRequest sends for `url`.
  std::string HostHeaderValue(const std::string& url) const;
  // Steps after sending: the status line, header block and body of a
  // response, from the connection as it stands.
  bool ReceiveResponse(const std::string& method);

  // Takes a body to send from a source instead of Document.
  void SetBodySource(std::unique_ptr<BodySource> source);

  std::string TargetHost = "127.0.0.1";
  std::string TargetPort = "80";
  std::string IPInterface = "0.0.0.0";
  // Every wait for the server's data, in milliseconds: the body must keep
  // moving within it, and the status line and header block must have
  // arrived whole within it (or within HeaderTimeout, when set, for a reply
  // that a server may keep alive before it answers).
  int Timeout = 90000;
  int HeaderTimeout = 0;
  TTCPBlockSocket Sock;
  TTransferMode TransferMode = TTransferMode::UntilClose;
  std::string ConnectedHost, ConnectedPort;
  std::vector<std::string> Headers;
  std::string Document;
  std::string MimeType = "text/html";
  std::string Protocol = "1.0";
  bool KeepAlive = true;
  int KeepAliveTimeout = 300;
  bool Status100 = false;
  std::string ProxyHost, ProxyPort = "8080", ProxyUser, ProxyPass;
  int ResultCode = 0;
  std::string ResultString;
  std::string UserAgent = "Mozilla/4.0 (compatible; Kestrune)";
  int64_t DownloadSize = 0;
  int64_t UploadSize = 0;
  int64_t RangeStart = 0, RangeEnd = 0;
  bool AddPortNumberToHost = true;
  // With AddPortNumberToHost, leave out the scheme's own port too (443 for
  // https, as 80 for http): what signature version 4 signs must match.
  bool OmitDefaultPort = false;

  // When set, the body of a 200 (or 206) reply goes here piece by piece as
  // it arrives, instead of into Document and without its size limit; a
  // piece the sink refuses (returns false) fails the request.
  std::function<bool(const char* data, size_t length)> BodySink;

  // Limits on the response.
  size_t MaxHeaderLine = 65536;
  size_t MaxHeaderLines = 256;
  uint64_t MaxBodySize = 128ull << 20;

 private:
  std::string BuildHeaderBlock() const;
  // One line of a reply's head, failing with 10060 once `deadline` passes.
  std::string ReceiveHeaderLine(std::chrono::steady_clock::time_point deadline);
  bool EnsureConnection(bool need_tls);
  bool OpenConnection(bool need_tls);
  bool SendBody();
  void ParseStatusLine(const std::string& line);
  bool ReadBodyUntilClose();
  bool ReadBodyOfLength(int64_t length);
  bool ReadBodyChunked();
  bool BodyFits(uint64_t more);
  bool Streaming() const;
  bool TakeBody(const std::string& chunk);

  std::unique_ptr<BodySource> body_source_;
  std::string interim_status_;
  bool to_close_ = true;
  bool through_proxy_ = false;
};

}  // namespace kestrune
