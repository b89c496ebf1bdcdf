// The pings of a run: where each goes, and what a loopback service that
// answers, refuses, hangs, trickles or is not there makes of them.
#include "monitor/ping.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/text.h"
#include "support/scripted_server.h"
#include "support/test_support.h"

namespace kestrune::monitor {
namespace {

using namespace std::chrono_literals;
namespace t = kestrune::testing;

TEST(PingTarget, SuffixesOrTheStatusPlaceholder) {
  struct Case {
    std::string url;
    PingKind kind;
    int status;
    std::string expected;
  } cases[] = {
      {"https://hc.example/ping/abc", PingKind::kStart, 0, "https://hc.example/ping/abc/start"},
      {"https://hc.example/ping/abc", PingKind::kSuccess, 0, "https://hc.example/ping/abc"},
      {"https://hc.example/ping/abc", PingKind::kFail, 1, "https://hc.example/ping/abc/fail"},
      {"https://hc.example/ping/abc/", PingKind::kFail, 1, "https://hc.example/ping/abc/fail"},
      {"http://hc:8000/p/abc?rid=7", PingKind::kStart, 0, "http://hc:8000/p/abc/start?rid=7"},
      {"http://hc", PingKind::kFail, 2, "http://hc/fail"},
      {"https://hc.example/abc/{status}", PingKind::kStart, 0, "https://hc.example/abc/start"},
      {"https://hc.example/abc/{status}", PingKind::kSuccess, 0, "https://hc.example/abc/0"},
      {"https://hc.example/abc/{status}", PingKind::kFail, 2, "https://hc.example/abc/2"},
      {"https://hc.example/x?code={status}", PingKind::kFail, 1, "https://hc.example/x?code=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(PingTarget(c.url, c.kind, c.status), c.expected) << c.url;
}

std::string Ok() {
  return "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nOK";
}

TEST(Pinger, StartThenTheEndWithItsBody) {
  t::ScriptedServer service({{t::ReadRequest(), t::Send(Ok())}, {t::ReadRequest(), t::Send(Ok())}});
  Pinger pinger(service.url("/ping/tok3n"), "");
  pinger.Start();
  EXPECT_TRUE(pinger.Finish(1, "exit status 1\r\nline one\r\n").empty());
  std::string seen = service.Received();
  size_t start = seen.find("GET /ping/tok3n/start HTTP/1.0\r\n");
  size_t end = seen.find("POST /ping/tok3n/fail HTTP/1.0\r\n");
  ASSERT_NE(start, std::string::npos) << seen;
  ASSERT_NE(end, std::string::npos) << seen;
  EXPECT_LT(start, end);
  EXPECT_TRUE(text::EndsWith(seen, "\r\n\r\nexit status 1\r\nline one\r\n")) << seen;
}

// Whatever the service does, the pings end within their limits, say why in
// a line that never holds the URL, and are tried three times at most.
TEST(Pinger, AServiceThatFailsCostsNoMoreThanTheLimits) {
  const PingLimits limits{400ms, 1500ms, 2};
  std::vector<t::Step> trickle{t::ReadRequest(),
                               t::Send("HTTP/1.0 200 OK\r\nContent-Length: 99\r\n\r\n")};
  // A byte each 30 ms for 4.5 s: only a cut at the deadline ends it in time.
  for (int i = 0; i < 150; ++i) trickle.push_back(t::Send("x"));
  struct Case {
    std::string name;
    std::vector<t::Step> script;
    std::string said;
  } cases[] = {
      {"refuses", {t::ReadRequest(), t::Send("HTTP/1.0 503 Busy\r\n\r\n")}, "HTTP 503"},
      {"hangs", {t::ReadRequest(), t::ReadUntilClose()}, "sin respuesta a tiempo"},
      {"trickles", trickle, "sin respuesta a tiempo"},
  };
  for (Case& c : cases) {
    t::ScriptedServer service(c.script, 3);
    Pinger pinger(service.url("/secret-token"), "", limits);
    auto began = std::chrono::steady_clock::now();
    std::vector<std::string> lines = pinger.Finish(0, "exit status 0\r\n");
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_TRUE(text::Contains(lines[0], c.said)) << c.name << ": " << lines[0];
    EXPECT_FALSE(text::Contains(lines[0], "secret-token")) << lines[0];
    // The budget, with room for a loaded machine to notice it.
    EXPECT_LT(took, limits.whole_run + 1s) << c.name;
    std::string seen = service.Received();
    size_t requests = 0;
    for (size_t at = seen.find("POST "); at != std::string::npos; at = seen.find("POST ", at + 1))
      ++requests;
    EXPECT_GE(requests, c.name == "refuses" ? 3u : 1u) << c.name;
    EXPECT_LE(requests, 3u) << c.name;
  }
  // A service that hangs on the start ping still hears how the run ended:
  // the start may take half the budget at most.
  {
    std::vector<t::Step> hang{t::ReadRequest(), t::ReadUntilClose()};
    // Three attempts of 600 ms would take the whole budget: the start gets two.
    t::ScriptedServer service({hang, hang, {t::ReadRequest(), t::Send("HTTP/1.0 200 OK\r\n\r\n")}});
    Pinger pinger(service.url("/secret-token"), "", PingLimits{600ms, 1500ms, 2});
    pinger.Start();
    std::vector<std::string> lines = pinger.Finish(1, "exit status 1\r\n");
    ASSERT_EQ(lines.size(), 1u) << lines.back();
    EXPECT_TRUE(text::Contains(lines[0], "(start): sin respuesta a tiempo")) << lines[0];
    EXPECT_TRUE(text::Contains(service.Received(), "POST /secret-token/fail HTTP/1.0\r\n"));
  }
  // Nobody listening: refused at once, each time.
  Pinger down("http://127.0.0.1:" + std::to_string(t::ClosedLoopbackPort()) + "/secret-token", "",
              limits);
  down.Start();
  std::vector<std::string> lines = down.Finish(1, "");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(text::Contains(lines[0], "(start): 10061")) << lines[0];
  EXPECT_TRUE(text::Contains(lines[1], "(fallo): 10061")) << lines[1];
}

}  // namespace
}  // namespace kestrune::monitor
