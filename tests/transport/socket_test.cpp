/*
 * Tests the blocking TCP socket directly against scripted loopback servers, recording each status
 * event it raises through OnStatus. The cases pin how lines are cut at every kind of line end, and
 * how exact, stream and chunk reads keep bytes not yet asked for. They also pin the order and
 * values of events for connects, sends and closes, and the error code and text each failure
 * leaves. Finally, WakeBlockedCall from another thread must end a blocked receive or send.
 */
#include "transport/tcp_socket.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/scripted_server.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using testing::Close;
using testing::Pause;
using testing::ReadUntilClose;
using testing::ScriptedServer;
using testing::Send;

// Pairs a reason with the event's text; the defaulted == lets whole event lists be compared.
struct Event {
  THookSocketReason reason;
  std::string value;
  bool operator==(const Event&) const = default;
};

// A socket whose status events are recorded.
struct RecordedSocket {
  std::vector<Event> events;  // outlives the socket, whose destruction reports a close
  // Members are destroyed in reverse order of declaration, so sock goes before events and its
  // close event still has a vector to land in.
  TTCPBlockSocket sock;
  RecordedSocket() {
    // With ConvertLineEnd set, CR, LF, CR LF and LF CR each end one line, as the line-end cases
    // below require.
    sock.ConvertLineEnd = true;
    sock.OnStatus = [this](TTCPBlockSocket&, THookSocketReason r, const std::string& v) {
      events.push_back({r, v});
    };
  }
  std::vector<THookSocketReason> Reasons() const {
    std::vector<THookSocketReason> out;
    for (const Event& e : events) out.push_back(e.reason);
    return out;
  }
};

TEST(Socket, LineEndsOfEveryKindAcrossPackets) {
  struct Case {
    std::vector<std::string> packets;
    std::vector<std::string> lines;
  } cases[] = {
      {{"a\r", "\nb\r\n"}, {"a", "b"}},     // CR LF split: the LF is no empty line
      {{"a\n", "\rb\n"}, {"a", "b"}},       // LF CR split
      {{"a\nb\rc\r\nd\n\re\n"}, {"a", "b", "c", "d", "e"}},
      {{"a\r\n\r\nb\n"}, {"a", "", "b"}},
      {{"par", "tial\n"}, {"partial"}},
  };
  for (const Case& c : cases) {
    std::vector<testing::Step> script;
    for (const std::string& p : c.packets) script.push_back(Send(p));
    // The pause holds the connection open after the last packet, so no line is cut short by the
    // peer's close.
    script.push_back(Pause(100));
    ScriptedServer server(script);
    RecordedSocket s;
    s.sock.ConnectTo("127.0.0.1", std::to_string(server.port()));
    ASSERT_EQ(s.sock.LastErrorCode, 0);
    std::vector<std::string> lines;
    // Each ReceiveLine waits up to 2000 ms and returns the line without its line end.
    for (size_t i = 0; i < c.lines.size(); ++i) lines.push_back(s.sock.ReceiveLine(2000));
    EXPECT_EQ(lines, c.lines) << c.packets[0];
    EXPECT_EQ(s.sock.LastErrorCode, 0);
  }
}

TEST(Socket, PeerClosingMidLineAndSilenceAreErrors) {
  ScriptedServer server({Send("no end"), Close()});
  RecordedSocket s;
  s.sock.ConnectTo("127.0.0.1", std::to_string(server.port()));
  // A line the peer closes before its end yields an empty string and 10054, not the partial text.
  EXPECT_EQ(s.sock.ReceiveLine(2000), "");
  EXPECT_EQ(s.sock.LastErrorCode, 10054);
  EXPECT_EQ(s.sock.LastErrorText, "Connection reset by peer");

  ScriptedServer silent({Pause(600)});
  RecordedSocket t;
  t.sock.ConnectTo("127.0.0.1", std::to_string(silent.port()));
  // The server stays silent for 600 ms, longer than 150, so the read times out; the error event's
  // value is the code, a comma, then the text.
  EXPECT_EQ(t.sock.ReceiveLine(150), "");
  EXPECT_EQ(t.sock.LastErrorCode, 10060);
  EXPECT_EQ(t.events.back(), (Event{HR_Error, "10060,Connection timed out"}));
}

TEST(Socket, LinesLongerThanTheLimitStop) {
  ScriptedServer server({Send(std::string(300, 'x') + "\n")});
  RecordedSocket s;
  // The 300-byte line passes the limit of 100 before its LF arrives.
  s.sock.MaxLineLength = 100;
  s.sock.ConnectTo("127.0.0.1", std::to_string(server.port()));
  EXPECT_EQ(s.sock.ReceiveLine(2000), "");
  EXPECT_EQ(s.sock.LastErrorCode, 10055);
}

TEST(Socket, ExactAndStreamReadsKeepTheSurplus) {
  ScriptedServer server({Send("0123456789"), Send("abc")});
  RecordedSocket s;
  s.sock.ConnectTo("127.0.0.1", std::to_string(server.port()));
  // The 10 bytes arrive first: 4 are taken and 6 stay buffered. ReceiveToStream appends at most 8
  // to out, the 6 kept plus 2 of the second packet, and the chunk read returns the one byte left.
  EXPECT_EQ(s.sock.ReceiveExact(4, 2000), "0123");
  std::string out = ">";
  s.sock.ReceiveToStream(out, 2000, 8);
  EXPECT_EQ(out, ">456789ab");
  EXPECT_EQ(s.sock.ReceiveChunk(2000), "c");
}

TEST(Socket, EventsOfAConnectionAndOfSendsInChunks) {
  ScriptedServer server({ReadUntilClose()});
  RecordedSocket s;
  std::string port = std::to_string(server.port());
  s.sock.ConnectTo("127.0.0.1", port);
  std::string data(200000, 'x');
  EXPECT_EQ(s.sock.SendBytes(data.data(), data.size()), 200000u);
  s.sock.CloseConnection();
  // A send of 200000 bytes goes out in pieces of at most 65536: three full ones and 200000 -
  // 196608 = 3392. Each write raises HR_WriteCount with its size as text.
  std::vector<Event> expected = {{HR_ResolvingBegin, "127.0.0.1:" + port},
                                 {HR_ResolvingEnd, "127.0.0.1:" + port},
                                 {HR_SocketCreate, "IPv4"},
                                 {HR_Connect, "127.0.0.1:" + port},
                                 {HR_WriteCount, "65536"},
                                 {HR_WriteCount, "65536"},
                                 {HR_WriteCount, "65536"},
                                 {HR_WriteCount, "3392"},
                                 {HR_SocketClose, ""}};
  EXPECT_EQ(s.events, expected);
  EXPECT_EQ(server.Received().size(), 200000u);
}

TEST(Socket, FailuresToConnect) {
  int closed_port = testing::ClosedLoopbackPort();
  RecordedSocket s;
  s.sock.ConnectTo("127.0.0.1", std::to_string(closed_port));
  // On a refused connect, HR_Error is raised before HR_Connect, so HR_Connect reports the attempt
  // after its outcome.
  EXPECT_EQ(s.sock.LastErrorCode, 10061);
  EXPECT_EQ(s.sock.LastErrorText, "Connection refused");
  EXPECT_EQ(s.Reasons(), (std::vector<THookSocketReason>{HR_ResolvingBegin, HR_ResolvingEnd,
                                                         HR_SocketCreate, HR_Error, HR_Connect}));

  RecordedSocket u;
  u.sock.ConnectTo("no-such-host.invalid", "80");
  EXPECT_EQ(u.sock.LastErrorCode, 11001);
  EXPECT_EQ(u.sock.LastErrorText, "Host not found");
  EXPECT_EQ(u.Reasons(), (std::vector<THookSocketReason>{HR_ResolvingBegin, HR_ResolvingEnd,
                                                         HR_Error, HR_Connect}));
  EXPECT_EQ(u.events[1].value, "0.0.0.0:80");
}

TEST(Socket, WithoutATlsLibraryTlsFailsCleanly) {
  ScriptedServer server({Pause(300)});
  RecordedSocket s;
  s.sock.ConnectTo("127.0.0.1", std::to_string(server.port()));
  // No TLS library is loaded in this test, so StartClientTls fails with 10091 and raises an error
  // event with the same text.
  s.sock.StartClientTls();
  EXPECT_EQ(s.sock.LastErrorCode, 10091);
  EXPECT_EQ(s.sock.LastErrorText, "SSL/TLS support is not compiled!");
  EXPECT_EQ(s.events.back(), (Event{HR_Error, "10091,SSL/TLS support is not compiled!"}));
}

TEST(Socket, AbortWithoutAHandleStillReportsTheClose) {
  RecordedSocket s;
  // AbortConnection on a socket never connected still raises one HR_SocketClose with empty text.
  s.sock.AbortConnection();
  EXPECT_EQ(s.events, (std::vector<Event>{{HR_SocketClose, ""}}));
}

TEST(Socket, AnotherThreadWakesABlockedReceiveAndABlockedSend) {
  ScriptedServer server({Pause(3000)});
  RecordedSocket s;
  s.sock.ConnectTo("127.0.0.1", std::to_string(server.port()));
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Runs on the other thread while the receive below is blocked.
    s.sock.WakeBlockedCall();
  });
  EXPECT_EQ(s.sock.ReceiveChunk(-1), "");  // no time limit: only the wake ends it
  waker.join();
  // A woken call ends with 10053, whose text ErrorDescriptions pins.
  EXPECT_EQ(s.sock.LastErrorCode, 10053);
  EXPECT_EQ(s.sock.SendBytes("x", 1), 0u);  // and the socket stays cut
  s.sock.AbortConnection();

  ScriptedServer deaf({Pause(3000)});  // never reads: the send blocks once buffers fill
  TTCPBlockSocket t;
  t.ConnectTo("127.0.0.1", std::to_string(deaf.port()));
  std::thread waker2([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    t.WakeBlockedCall();
  });
  std::string big(64 << 20, 'x');
  // The server never reads, so once kernel buffers fill, the 64 MiB send blocks; the wake cuts it
  // short and SendBytes returns fewer bytes than asked.
  EXPECT_LT(t.SendBytes(big.data(), big.size()), big.size());
  waker2.join();
  EXPECT_EQ(t.LastErrorCode, 10053);
}

TEST(Socket, ErrorDescriptions) {
  EXPECT_EQ(SocketErrorText(0), "");
  EXPECT_EQ(SocketErrorText(10053), "Software caused connection abort");
  EXPECT_EQ(SocketErrorText(11004), "Valid name, no data record of requested type");
  // A code with no text of its own falls back to a generic text carrying the number.
  EXPECT_EQ(SocketErrorText(12345), "Other Winsock error (12345)");
}

}  // namespace
}  // namespace kestrune
