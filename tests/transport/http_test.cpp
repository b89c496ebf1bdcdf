/*
 * Exercises the HTTP/1.0 client end to end against scripted loopback servers, which replay fixed
 * bytes and record what they receive. The tests pin URL splitting and header folding, and the
 * exact request bytes with and without a body or a proxy. They also check that a streamed body
 * matches an in-memory one byte for byte, how response framing by length, chunks or close is read,
 * the status events raised, and the result fields left after failures. A THTTPSend is built per
 * request, and its ResultCode, ResultString, Headers and Document are read after PerformRequest
 * returns.
 */
#include "transport/http_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/scripted_server.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using testing::Close;
using testing::Pause;
using testing::ReadRequest;
using testing::Reset;
using testing::ScriptedServer;
using testing::Send;

// Every request ends its fixed header lines with this one, so the expected wire bytes below append
// it after Host and the connection headers.
constexpr char kUserAgent[] = "User-Agent: Mozilla/4.0 (compatible; Kestrune)\r\n";

// Feeds a request body in pieces through the BodySource interface, so the client must pull it with
// repeated Read calls instead of taking it whole from Document.
class StringSource : public BodySource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  uint64_t Size() const override { return data_.size(); }
  void Rewind() override { pos_ = 0; }
  size_t Read(char* buffer, size_t capacity) override {
    // Read returns 0 once pos_ reaches the end; Rewind sets pos_ back so the same bytes can be
    // sent again.
    size_t n = std::min(capacity, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// The default port comes from the scheme, compared without regard to case: 80 for http, 443 for
// https. An empty path becomes /, IPv6 brackets are dropped and user and password are
// percent-decoded. An @ after the host stays in the target, an empty host becomes localhost, and a
// bare host:port needs no scheme.
TEST(SplitUrl, Forms) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    const char* target;
    const char* user;
    const char* password;
  } cases[] = {
      {"http://s3.amazonaws.com/b/k?prefix=A", "s3.amazonaws.com", "80", "/b/k?prefix=A", "", ""},
      {"https://h/x", "h", "443", "/x", "", ""},
      {"HTTPS://h:8443", "h", "8443", "/", "", ""},
      {"http://[::1]:9000/p", "::1", "9000", "/p", "", ""},
      {"http://[fe80::1]/p", "fe80::1", "80", "/p", "", ""},
      {"http://us%40r:p%3Aw@h:81/p@q", "h", "81", "/p@q", "us@r", "p:w"},
      {"http:///p", "localhost", "80", "/p", "", ""},
      {"h:81", "h", "81", "/", "", ""},
  };
  for (const Case& c : cases) {
    UrlParts u = SplitUrl(c.url);
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.target, c.target) << c.url;
    EXPECT_EQ(u.user, c.user) << c.url;
    EXPECT_EQ(u.password, c.password) << c.url;
  }
  // query holds only what follows the ?, while target keeps it.
  EXPECT_EQ(SplitUrl("http://h/b?prefix=A").query, "prefix=A");
}

// A line beginning with a blank or tab continues the one before it and joins after one blank, with
// trailing blanks trimmed. i is left on the first line not consumed, here 3.
TEST(JoinFoldedHeader, ContinuationLinesJoinWithOneBlank) {
  std::vector<std::string> lines = {"X-A: one", " two", "\tthree  ", "X-B: b", " last"};
  size_t i = 0;
  EXPECT_EQ(JoinFoldedHeader(lines, i), "X-A: one two three");
  EXPECT_EQ(i, 3u);
  EXPECT_EQ(JoinFoldedHeader(lines, i), "X-B: b");  // the last entry never joins
}

TEST(Http, RequestBytesWithoutAndWithABody) {
  // The script is run for two connections, and Received() must hold both requests one after the
  // other.
  ScriptedServer server({ReadRequest(), Send("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n")}, 2);
  std::string port = std::to_string(server.port());
  {
    THTTPSend http;
    http.Headers.push_back("Date: D");
    // The lower-case method goes out as GET, and the target keeps its escape %2F as given.
    EXPECT_TRUE(http.PerformRequest("get", server.url("/b?prefix=A%2F")));
  }
  {
    THTTPSend http;
    http.MimeType = "binary/octet-stream";
    http.Document = "body";
    http.Headers.push_back("Authorization: AWS k:s");
    EXPECT_TRUE(http.PerformRequest("PUT", server.url("/b/k")));
    EXPECT_EQ(http.ResultCode, 200);
    EXPECT_EQ(http.ResultString, "OK");
  }
  // The client's own headers come first in this order, then Content-Type and Content-Length when
  // there is a body, then the caller's Headers. Host carries the port because it is not 80.
  std::string common = "Host: 127.0.0.1:" + port + "\r\nKeep-Alive: 300\r\nConnection: keep-alive\r\n" + kUserAgent;
  EXPECT_EQ(server.Received(),
            "GET /b?prefix=A%2F HTTP/1.0\r\n" + common + "Date: D\r\n\r\n" +
            "PUT /b/k HTTP/1.0\r\n" + common +
            "Content-Type: binary/octet-stream\r\nContent-Length: 4\r\n"
            "Authorization: AWS k:s\r\n\r\nbody");
}

TEST(Http, ProxyFormAndHostWithoutTheDefaultPort) {
  ScriptedServer server({ReadRequest(), Send("HTTP/1.0 204 No Content\r\n\r\n")});
  THTTPSend http;
  http.ProxyHost = "127.0.0.1";
  http.ProxyPort = std::to_string(server.port());
  http.ProxyUser = "pu";
  http.ProxyPass = "pp";
  http.KeepAlive = false;
  http.MimeType = "text/plain";  // no body: neither Content-Type nor Content-Length
  // Through a proxy, the request line carries the absolute URL with :80 added, while Host leaves
  // the default port out. The proxy credentials and the URL's user and password each give a Basic
  // header, and KeepAlive false sends Proxy-Connection: close.
  EXPECT_TRUE(http.PerformRequest("DELETE", "http://u:p@example.test/b/k"));
  EXPECT_EQ(http.ResultCode, 204);
  EXPECT_EQ(http.ResultString, "No Content");
  EXPECT_EQ(server.Received(),
            std::string("DELETE http://example.test:80/b/k HTTP/1.0\r\nHost: example.test\r\n"
                        "Proxy-Authorization: Basic cHU6cHA=\r\nAuthorization: Basic dTpw\r\n"
                        "Proxy-Connection: close\r\n") + kUserAgent + "\r\n");
}

TEST(Http, AStreamedBodyPutsTheSameBytesOnTheWire) {
  for (size_t size : {size_t{1000}, size_t{200000}}) {
    std::string body(size, '\0');
    // The bytes i*7 vary with position, so a shifted or repeated piece of the body would not
    // compare equal.
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 7);
    ScriptedServer server({ReadRequest(), Send("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n")}, 2);
    std::vector<std::string> writes[2];
    for (int streamed = 0; streamed < 2; ++streamed) {
      THTTPSend http;
      http.Sock.OnStatus = [&](TTCPBlockSocket&, THookSocketReason r, const std::string& v) {
        // Each HR_WriteCount event reports the size of one send, so the two lists record how each
        // request was cut into writes.
        if (r == HR_WriteCount) writes[streamed].push_back(v);
      };
      if (streamed) {
        http.SetBodySource(std::make_unique<StringSource>(body));
      } else {
        http.Document = body;
      }
      EXPECT_TRUE(http.PerformRequest("PUT", server.url("/b/k")));
    }
    std::string wire = server.Received();
    // Both requests are identical, so the recorded wire splits into two equal halves, each ending
    // with the body.
    size_t half = wire.size() / 2;
    EXPECT_TRUE(wire.substr(0, half) == wire.substr(half)) << "in memory and streamed differ";
    // The first request's body is the size bytes just before the midpoint.
    EXPECT_TRUE(wire.substr(half - size, size) == body);
    EXPECT_EQ(writes[0], writes[1]);
    size_t expected_writes = size == 1000 ? 1 : 5;  // one send, or header block then 65536 x3 and 3392
    EXPECT_EQ(writes[1].size(), expected_writes);
  }
}

struct ResponseCase {
  const char* name;
  std::vector<std::string> packets;
  bool result;
  int code;
  std::string reason;
  std::string body;
  // Only the HEAD case overrides the method.
  const char* method = "GET";
};

TEST(Http, ResponsesAsTheServerSendsThem) {
  // Each case sends its packets and then closes. A result of false marks a body the client could
  // not finish: a length or chunk larger than what came, or a header block that never ended. A
  // missing status line yields code 0 with every byte as body. Content-Length without a blank
  // after the colon is not taken as a length, so that body runs to the close. 204, 304 and HEAD
  // read no body even when one is announced.
  ResponseCase cases[] = {
      {"CR at a packet end", {"HTTP/1.0 200 OK\r", "\nContent-Length: 2\r\n\r\nhi"}, true, 200, "OK", "hi"},
      {"chunked with extension",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n",
        "3\r\n123\r\n0\r\n\r\n"},
       true, 200, "OK", "abcdefghijklmnopqrstuvwxyz123"},
      {"chunked wins over a length",
       {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
       true, 200, "OK", "ok"},
      {"interim 100", {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"}, true, 200, "OK", "x"},
      {"204 reads no body", {"HTTP/1.0 204 No Content\r\nContent-Length: 5\r\n\r\nabcde"}, true, 204, "No Content", ""},
      {"304 reads no body", {"HTTP/1.0 304 Not Modified\r\nContent-Length: 5\r\n\r\n"}, true, 304, "Not Modified", ""},
      {"HEAD reads no body", {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n"}, true, 200, "OK", "", "HEAD"},
      {"no blank after the colon: until close", {"HTTP/1.0 200 OK\r\nContent-Length:3\r\n\r\nabcdef"}, true, 200, "OK", "abcdef"},
      {"no length: until close", {"HTTP/1.0 200 ok\r\n\r\nall", " of it"}, true, 200, "ok", "all of it"},
      {"code without reason", {"HTTP/1.0 200\r\nContent-Length: 0\r\n\r\n"}, true, 200, "", ""},
      {"no status line", {"hello\r\nrest"}, true, 0, "", "hello\r\nrest"},
      {"307 is not followed", {"HTTP/1.0 307 Temporary Redirect\r\nLocation: http://x/\r\nContent-Length: 0\r\n\r\n"}, true, 307, "Temporary Redirect", ""},
      {"garbage status line", {"\x01\x02 garbage\r\n"}, true, 0, "", "\x01\x02 garbage\r\n"},
      {"negative length: empty body", {"HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\nabc"}, true, 200, "OK", ""},
      {"length longer than the body", {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, false, 200, "OK", ""},
      {"closed mid-body, chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"}, false, 200, "OK", ""},
      {"huge length", {"HTTP/1.0 200 OK\r\nContent-Length: 99999999999999\r\n\r\nabc"}, false, 200, "OK", ""},
      {"huge chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFF\r\nabc"}, false, 200, "OK", ""},
      {"chunk size not hexadecimal", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc"}, true, 200, "OK", ""},
      {"header block never ends", {"HTTP/1.0 200 OK\r\n" + [] {
          // Builds 400 header lines with no blank line after them, so the header block is still
          // open when the server closes.
          std::string s;
          for (int i = 0; i < 400; ++i) s += "X-" + std::to_string(i) + ": y\r\n";
          return s;
        }()}, false, 200, "OK", ""},
  };
  for (const ResponseCase& c : cases) {
    std::vector<testing::Step> script = {ReadRequest()};
    for (const std::string& p : c.packets) script.push_back(Send(p));
    script.push_back(Close());
    ScriptedServer server(script);
    THTTPSend http;
    // Two seconds bound each case should the client wait for bytes that never come.
    http.Timeout = 2000;
    EXPECT_EQ(http.PerformRequest(c.method, server.url("/x")), c.result) << c.name;
    EXPECT_EQ(http.ResultCode, c.code) << c.name;
    EXPECT_EQ(http.ResultString, c.reason) << c.name;
    if (c.result) {
      EXPECT_EQ(http.Document, c.body) << c.name;
    }
  }
}

TEST(Http, StatusEventsOfOnePlainRequest) {
  ScriptedServer server({ReadRequest(), Send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok")});
  std::vector<THookSocketReason> reasons;
  {
    THTTPSend http;
    http.Sock.OnStatus = [&](TTCPBlockSocket&, THookSocketReason r, const std::string&) {
      reasons.push_back(r);
    };
    EXPECT_TRUE(http.PerformRequest("GET", server.url("/b")));
  }
  // Reads may come in one or more packets, each after a wait.
  std::vector<THookSocketReason> head(reasons.begin(), reasons.begin() + 6);
  EXPECT_EQ(head, (std::vector<THookSocketReason>{HR_SocketClose, HR_ResolvingBegin, HR_ResolvingEnd,
                                                  HR_SocketCreate, HR_Connect, HR_WriteCount}));
  std::vector<THookSocketReason> tail(reasons.end() - 2, reasons.end());
  EXPECT_EQ(tail, (std::vector<THookSocketReason>{HR_SocketClose, HR_SocketClose}));
  // The loop stops two short of the end, leaving the two trailing closes to the check above.
  for (size_t i = 6; i + 2 < reasons.size(); ++i) {
    EXPECT_TRUE(reasons[i] == HR_CanRead || reasons[i] == HR_ReadCount) << i << ": " << reasons[i];
  }
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), HR_ReadCount), reasons.end());
}

TEST(Http, HeadersFoldedAndSeenAsTheyCame) {
  ScriptedServer server({ReadRequest(),
                         Send("HTTP/1.0 200 OK\r\nX-Long: one\r\n two\r\nContent-Type: text/xml\r\n"
                              "Set-Cookie: a=1; path=/\r\nContent-Length: 0\r\n\r\n")});
  THTTPSend http;
  EXPECT_TRUE(http.PerformRequest("GET", server.url()));
  // Headers is replaced by the response's head: the status line first, folded lines joined, and a
  // final empty entry for the blank line that ends the head.
  EXPECT_EQ(http.Headers, (std::vector<std::string>{"HTTP/1.0 200 OK", "X-Long: one two",
                                                    "Content-Type: text/xml",
                                                    "Set-Cookie: a=1; path=/",
                                                    "Content-Length: 0", ""}));
  EXPECT_EQ(http.MimeType, "text/xml");
  EXPECT_FALSE(http.Sock.HasHandle()) << "HTTP/1.0 closes after every response";
}

TEST(Http, FailureResults) {
  int closed_port = testing::ClosedLoopbackPort();
  THTTPSend refused;
  refused.Document = "kept";
  // The port from ClosedLoopbackPort has nothing listening, so the connect is refused.
  EXPECT_FALSE(refused.PerformRequest("PUT", "http://127.0.0.1:" + std::to_string(closed_port) + "/b"));
  // A connection failure reports 500 with no reason, leaves Document as it was, and leaves the
  // request lines in Headers.
  EXPECT_EQ(refused.ResultCode, 500);
  EXPECT_EQ(refused.ResultString, "");
  EXPECT_EQ(refused.Document, "kept");
  EXPECT_EQ(refused.Headers[0], "PUT /b HTTP/1.0");

  ScriptedServer silent({ReadRequest(), Pause(800)});
  THTTPSend waiting;
  // The server says nothing for 800 ms, longer than the 200 ms Timeout, so the read of the head
  // times out.
  waiting.Timeout = 200;
  EXPECT_FALSE(waiting.PerformRequest("GET", silent.url()));
  EXPECT_EQ(waiting.ResultCode, 0);
  EXPECT_EQ(waiting.Document, "\r\n");
  EXPECT_EQ(waiting.Sock.LastErrorCode, 10060);
}

// A reply's head must arrive whole within Timeout: a server that sends it a
// byte at a time, each well within Timeout of the one before, is cut when
// the head's time is up, long before its trickle would end.
TEST(Http, AHeadThatTricklesCannotStretchTheRequest) {
  std::vector<testing::Step> script = {ReadRequest(), Send("HTTP/1.1 200 OK\r\n")};
  for (int i = 0; i < 40; ++i) {
    script.push_back(Send("x"));
    script.push_back(Pause(50));
  }
  ScriptedServer trickling(script);
  THTTPSend http;
  http.Timeout = 300;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(http.PerformRequest("GET", trickling.url()));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(http.Sock.LastErrorCode, 10060);
  EXPECT_LT(took, std::chrono::seconds(2)) << "the trickle lasts 2 s; the head's bound is 0.3 s";
}

TEST(Http, ARefusalAnsweredWhileTheBodyIsStillGoingOutIsRead) {
  // The server never reads the request: after 100 ms it answers 403 and resets, while the body is
  // still being written.
  ScriptedServer server({Pause(100),
                         Send("HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 6\r\n\r\ndenied"),
                         Reset()});
  THTTPSend http;
  // 32 << 20 bytes is 32 MiB, far more than socket buffers hold, so the send is still running when
  // the reply arrives.
  http.Document = std::string(32 << 20, 'x');
  EXPECT_FALSE(http.PerformRequest("PUT", server.url("/b/k")));
  // Whether the answer survives the reset is up to the kernel; the request
  // has failed either way, and nothing was taken for success.
  EXPECT_TRUE(http.ResultCode == 403 || http.ResultCode == 500) << http.ResultCode;
  EXPECT_NE(http.ResultString, "OK");
}

TEST(Http, RealServerNobodyHereWrote) {
  testing::TempDir dir;
  // 1536 * 1024 bytes is 1.5 MiB, large enough that the body arrives over many reads.
  std::string data(1536 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  testing::WriteFile(dir / "big.bin", data);
  int port = testing::ClosedLoopbackPort();
  // python3's http.server serves the files of the directory it runs in, here dir holding big.bin.
  std::string cmd = "exec python3 -m http.server " + std::to_string(port) + " --bind 127.0.0.1";
  pid_t pid = 0;
  // The shell writes its own pid and then execs the server, so that pid is the server's and the
  // kill below stops it.
  std::thread server([&] { testing::RunProcess("/bin/sh", {"-c", "echo $$ > pid; " + cmd}, dir.path()); });
  std::unique_ptr<THTTPSend> http;
  bool ok = false;
  // Up to 100 tries, 100 ms apart, give the server about 10 s to start listening; a try fails
  // while nothing listens.
  for (int attempt = 0; attempt < 100 && !ok; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    http = std::make_unique<THTTPSend>();  // one client per request, as the program uses it
    ok = http->PerformRequest("GET", "http://127.0.0.1:" + std::to_string(port) + "/big.bin");
  }
  pid = std::stoi(testing::ReadFile(dir / "pid"));
  ::kill(pid, SIGTERM);
  server.join();
  ASSERT_TRUE(ok);
  EXPECT_EQ(http->ResultCode, 200);
  EXPECT_TRUE(http->Document == data) << "the body differs";
}

}  // namespace
}  // namespace kestrune
