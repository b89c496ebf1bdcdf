// TLS against real endpoints: s3rver's own https and `openssl s_server`,
// with a throwaway authority made by the openssl command.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "s3/s3storage.h"
#include "support/certificates.h"
#include "support/s3_peer.h"
#include "support/scripted_server.h"
#include "transport/http_client.h"
#include "transport/tls_openssl.h"

namespace kestrune {
namespace {

using testing::S3Peer;
using testing::TestCertificates;

// Loads the TLS libraries in SetUp and unloads them in TearDown; a failed load is a fatal failure
// in SetUp, so the test body does not run.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(LoadTlsLibraries()); }
  void TearDown() override { UnloadTlsLibraries(); }

  // A client of `peer` over https that records the text of its last error event.
  std::unique_ptr<TS3Storage> Client(const S3Peer& peer, const std::string& ca_file,
                                     const std::string& host = "") {
    // Builds an S3 client for peer over https that trusts ca_file. A non-empty host replaces the
    // peer's own address, so a test can reach the same server under another name.
    auto s3 = std::make_unique<TS3Storage>(S3Peer::kAccessKeyId, S3Peer::kSecret,
                                           host.empty() ? peer.host() : host,
                                           [] { return LocalTimeFromUnix(std::time(nullptr)); });
    s3->SetUseSSL(true);
    s3->SetCAFile(ca_file);
    s3->SetOnStatus(
        [this](TTCPBlockSocket&, THookSocketReason r, const std::string& v) {
          // Only HR_Error events are kept, each replacing the last, so last_error holds the text
          // of the latest failure.
          if (r == HR_Error) last_error = v;
        },
        this);
    return s3;
  }

  // Supplies the key, certificate and authority file names that the tests hand to servers and
  // clients.
  TestCertificates certs;
  std::string last_error;
};

// A run sets TLS up once: every connection shares one context (the trust
// store loaded once), and resumes a session where the service allows it
// (s3rver sends its one-use ticket on full handshakes only, so every other
// connection resumes).
TEST_F(TlsTest, ConnectionsShareOneContextAndResumeTheirSession) {
  S3Peer peer(certs.key(), certs.good(), certs.ca());
  // One TlsReuse is shared by all three clients and holds the context made on the first
  // connection.
  auto reuse = std::make_shared<TlsReuse>();
  void* first_context = nullptr;
  for (int i = 0; i < 3; ++i) {
    THTTPSend http;
    http.Sock.Tls().VerifyCert = true;
    http.Sock.Tls().CertCAFile = certs.ca();
    http.Sock.Tls().Reuse = reuse;
    EXPECT_TRUE(http.PerformRequest("GET", "https://" + peer.host() + "/")) << http.Sock.LastErrorText;
    // The context pointer is taken after the first request and must stay the same for the next
    // two.
    if (i == 0) first_context = reuse->context.get();
    EXPECT_EQ(reuse->context.get(), first_context);
    EXPECT_EQ(http.Sock.Tls().ResumedSession(), i == 1) << "connection " << i;
  }
  EXPECT_NE(first_context, nullptr);
}

TEST_F(TlsTest, WithTheAuthorityEveryOperationWorksAndTheObjectsReadBack) {
  S3Peer peer(certs.key(), certs.good(), certs.ca());
  // The same server is reached by its address and by the name localhost, and the good certificate
  // must satisfy both.
  for (const std::string& host : {peer.host(), "localhost:" + std::to_string(peer.port())}) {
    auto s3 = Client(peer, certs.ca(), host);
    // The 300000 bytes span several 65536-byte socket writes.
    std::string data = testing::PseudoRandomBytes(300000, 5);
    MemoryStream stream(data);
    ASSERT_TRUE(s3->PutObject(S3Peer::kBucket, "TLS/QX7BACKUP-00001_001.LZX", stream, true)) << last_error;
    EXPECT_TRUE(peer.Get("TLS/QX7BACKUP-00001_001.LZX") == data) << "s3cmd over https";
    std::string listing;
    EXPECT_TRUE(s3->ListObjects(S3Peer::kBucket, listing, "TLS/"));
    EXPECT_NE(listing.find("TLS/QX7BACKUP-00001_001.LZX"), std::string::npos);
    EXPECT_TRUE(s3->DeleteObject(S3Peer::kBucket, "TLS/QX7BACKUP-00001_001.LZX"));
    // Deleting the only object leaves the bucket empty as the peer sees it.
    EXPECT_TRUE(peer.Keys().empty());
  }
}

TEST_F(TlsTest, AServerThatCannotProveItsNameIsRefusedWithTheReason) {
  struct Case {
    const char* name;
    std::string cert;
    std::string ca;
    std::string host;
    const char* reason;
  } cases[] = {
      {"unknown authority", certs.good(), "", "127.0.0.1", "unable to get local issuer certificate"},
      {"another host", certs.other_host(), certs.ca(), "127.0.0.1", "IP address mismatch"},
      {"another name", certs.other_host(), certs.ca(), "localhost", "hostname mismatch"},
      {"expired", certs.expired(), certs.ca(), "127.0.0.1", "certificate has expired"},
  };
  // Each case starts a server with its own certificate. An empty ca trusts no authority, and host
  // chooses whether the address or the name is checked.
  for (const Case& c : cases) {
    S3Peer peer(certs.key(), c.cert, certs.ca());
    auto s3 = Client(peer, c.ca, c.host + ":" + std::to_string(peer.port()));
    MemoryStream stream("data");
    last_error.clear();
    EXPECT_FALSE(s3->PutObject(S3Peer::kBucket, "TLS/x", stream, true)) << c.name;
    // The error text starts with 10091 and a comma, then carries the generic verify failure and
    // the case's own reason.
    EXPECT_NE(last_error.find("10091,"), std::string::npos) << c.name << ": " << last_error;
    EXPECT_NE(last_error.find("certificate verify failed"), std::string::npos) << c.name << ": " << last_error;
    EXPECT_NE(last_error.find(c.reason), std::string::npos) << c.name << ": " << last_error;
  }
}

TEST_F(TlsTest, PlainHttpAndSilentServersFailCleanly) {
  // A peer built without certificates answers in plain http, so the TLS handshake fails with code
  // 10091.
  S3Peer plain;
  auto s3 = Client(plain, "");
  std::string listing;
  EXPECT_FALSE(s3->ListObjects(S3Peer::kBucket, listing, "X/"));
  EXPECT_NE(last_error.find("10091,"), std::string::npos) << last_error;

  testing::ScriptedServer silent({testing::Pause(1000)});
  THTTPSend http;
  // The silent server answers nothing, so the handshake is bounded by the 300 ms Timeout and fails
  // well under 2 s.
  http.Timeout = 300;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(http.PerformRequest("GET", "https://127.0.0.1:" + std::to_string(silent.port()) + "/"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(http.Sock.LastErrorCode, 10091);
  EXPECT_EQ(http.Sock.LastErrorText, "TLS handshake timed out");
}

TEST_F(TlsTest, TheHandshakeCarriesTheServerName) {
  int port = testing::ClosedLoopbackPort();
  testing::TempDir dir;
  // -naccept 1 makes s_server serve one connection and exit. -servername with -cert2 gives it a
  // second certificate for that name, and its output goes to dir/log.
  testing::BackgroundProcess server(
      "/bin/sh",
      {"-c", "exec openssl s_server -4 -accept 127.0.0.1:" + std::to_string(port) + " -cert " + certs.good() +
                 " -key " + certs.key() + " -servername localhost -cert2 " + certs.good() +
                 " -key2 " + certs.key() + " -www -naccept 1 > " + dir / "log" + " 2>&1"},
      dir.path());
  auto log = [&] {
    return std::filesystem::exists(dir / "log") ? testing::ReadFile(dir / "log") : std::string();
  };
  // s_server says ACCEPT once it listens.
  for (int i = 0; i < 400 && log().find("ACCEPT") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  THTTPSend http;
  http.Timeout = 5000;
  http.Sock.Tls().VerifyCert = true;
  http.Sock.Tls().CertCAFile = certs.ca();
  bool ok = http.PerformRequest("GET", "https://localhost:" + std::to_string(port) + "/");
  EXPECT_TRUE(ok) << http.Sock.LastErrorText;
  EXPECT_EQ(http.ResultCode, 200);
  // Gives the server up to 3000 ms to exit, so its log holds the report of the connection before
  // it is searched.
  server.WaitFor(3000);
  EXPECT_NE(log().find("Hostname in TLS extension: \"localhost\""), std::string::npos) << log();
}

}  // namespace
}  // namespace kestrune
