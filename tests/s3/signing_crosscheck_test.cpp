// The requests the S3 client puts on the wire: version 2 pinned byte for
// byte, version 4 signed as an independent signer (botocore's S3SigV4Auth,
// from Debian's python3-botocore) signs the same request.
#include <gtest/gtest.h>

#include <map>

#include "platform/text.h"
#include "s3/s3storage.h"
#include "s3/signing.h"
#include "support/scripted_server.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using testing::ReadFile;
using testing::ScriptedServer;
using testing::TempDir;
using testing::WriteFile;

constexpr char kKeyId[] = "AKIAIOSFODNN7EXAMPLE";
constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr char kBucket[] = "custovel-varomel";
const LocalTime kNow{2026, 12, 6, 9, 5, 7, 0, -180};  // 12:05:07 UTC

struct Captured {
  std::string request_line;
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
};

Captured Capture(const std::string& raw) {
  Captured c;
  size_t end = raw.find("\r\n\r\n");
  std::vector<std::string> lines = text::SplitLines(raw.substr(0, end));
  c.request_line = lines.at(0);
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    c.headers[text::ToLowerAscii(lines[i].substr(0, colon))] = text::Trim(lines[i].substr(colon + 1));
  }
  c.body = raw.substr(end + 4);
  return c;
}

// Runs one operation against a server that answers it, and returns what it sent.
Captured Send(const S3Options& options, const std::function<void(TS3Storage&)>& operation,
              const std::string& status = "200 OK") {
  ScriptedServer server({testing::ReadRequest(), testing::Send("HTTP/1.1 " + status + "\r\nContent-Length: 0\r\n\r\n")});
  TS3Storage s3(kKeyId, kSecret, "127.0.0.1:" + std::to_string(server.port()), [] { return kNow; });
  s3.SetOptions(options);
  operation(s3);
  return Capture(server.Received());
}

// Version 2 is the request the program always made, but for the body's
// Content-MD5, which it now sends and signs.
TEST(SigningOnTheWire, VersionTwoIsTheFormerRequestWithContentMd5) {
  ScriptedServer server({testing::ReadRequest(), testing::Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")});
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  TS3Storage s3(kKeyId, kSecret, host, [] { return kNow; });
  MemoryStream body("hello");
  ASSERT_TRUE(s3.PutObject(kBucket, "ABCDE/QX7BACKUP-00012_001.LZX", body, true));
  std::string date = "Sun, 6 Dec 2026 09:05:07 -0300";
  std::string md5 = "XUFAKrxLKna5cZ2REBfFkg==";  // of "hello", in Base64
  EXPECT_EQ(server.Received(),
            "PUT /custovel-varomel/ABCDE/QX7BACKUP-00012_001.LZX HTTP/1.0\r\n"
            "Host: " + host + "\r\n"
            "Keep-Alive: 300\r\n"
            "Connection: keep-alive\r\n"
            "User-Agent: Mozilla/4.0 (compatible; Kestrune)\r\n"
            "Content-Type: binary/octet-stream\r\n"
            "Content-Length: 5\r\n"
            "Content-MD5: " + md5 + "\r\n"
            "Date: " + date + "\r\n" +
            s3.BuildAuthorization("PUT", md5, "binary/octet-stream", date,
                                  "/custovel-varomel/ABCDE/QX7BACKUP-00012_001.LZX") +
            "\r\n\r\nhello");
}

std::string Json(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

TEST(SigningOnTheWire, VersionFourAgreesWithBotocore) {
  S3Options v4;
  v4.signature = S3Options::Signature::kV4;
  v4.region = "eu-west-1";
  std::string fifty = testing::PseudoRandomBytes(50u << 20, 3);
  struct Case {
    std::string what;
    std::function<void(TS3Storage&)> operation;
  } cases[] = {
      {"a part", [](TS3Storage& s3) { MemoryStream b("hello"); s3.PutObject(kBucket, "ABCDE/QX7BACKUP-00001_001.LZX", b, true); }},
      {"a key of odd letters", [](TS3Storage& s3) { MemoryStream b("x"); s3.PutObject(kBucket, "ñandú/a b+c%~$.txt", b, true); }},
      {"an empty part", [](TS3Storage& s3) { MemoryStream b(""); s3.PutObject(kBucket, "ABCDE/QX7BACKUP-00001_003.LZX", b, true); }},
      {"a 50 MiB part", [&](TS3Storage& s3) { MemoryStream b(fifty); s3.PutObject(kBucket, "ABCDE/QX7BACKUP-00001_002.LZX", b, true); }},
      {"the marker", [](TS3Storage& s3) { MemoryStream b("A"); s3.PutObject(kBucket, "A B/", b, true); }},
      {"a download", [](TS3Storage& s3) { MemoryStream t; s3.GetObject(kBucket, "ABCDE/x y", t); }},
      {"a listing", [](TS3Storage& s3) { std::string l; s3.ListObjects(kBucket, l, "ABCDE/"); }},
      {"a listing with a marker", [](TS3Storage& s3) { std::string l; s3.ListObjects(kBucket, l, "A B/", "A B/c+d~"); }},
      {"a deletion", [](TS3Storage& s3) { s3.DeleteObject(kBucket, "ABCDE/QX7BACKUP-00001.exe"); }},
  };
  TempDir work;
  std::string input;
  std::vector<Captured> sent;
  int n = 0;
  for (const Case& c : cases) {
    Captured r = Send(v4, c.operation);
    std::string target = r.request_line.substr(r.request_line.find(' ') + 1);
    target = target.substr(0, target.rfind(' '));
    std::string body_file;
    if (!r.body.empty()) {
      body_file = work / ("body" + std::to_string(n++));
      WriteFile(body_file, r.body);
    }
    std::string headers = "{";
    if (r.headers.count("content-type")) headers += "\"Content-Type\": " + Json(r.headers["content-type"]);
    if (r.headers.count("content-md5")) headers += ", \"Content-MD5\": " + Json(r.headers["content-md5"]);
    headers += "}";
    input += "{\"method\": " + Json(r.request_line.substr(0, r.request_line.find(' '))) +
             ", \"url\": " + Json("http://" + r.headers["host"] + target) + ", \"headers\": " + headers +
             ", \"body_file\": " + Json(body_file) + ", \"amz_date\": " + Json(r.headers["x-amz-date"]) +
             ", \"region\": \"eu-west-1\", \"key\": " + Json(kKeyId) + ", \"secret\": " + Json(kSecret) + "}\n";
    sent.push_back(r);
  }
  WriteFile(work / "input", input);
  testing::ProcessResult py = testing::RunProcess(
      "/bin/sh", {"-c", "/usr/bin/python3 \"$0\" < \"$1\"", std::string(KESTRUNE_SOURCE_DIR) + "/tests/s3/botocore_sign.py",
                  work / "input"},
      work.path());
  ASSERT_EQ(py.exit_status, 0) << py.err;
  std::vector<std::string> answers = text::SplitLines(py.out);
  ASSERT_EQ(answers.size(), sent.size()) << py.out;
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string& auth = sent[i].headers["authorization"];
    std::string signed_headers = auth.substr(auth.find("SignedHeaders=") + 14);
    signed_headers = signed_headers.substr(0, signed_headers.find(','));
    std::string signature = auth.substr(auth.find("Signature=") + 10);
    EXPECT_EQ(sent[i].headers["x-amz-date"], "20261206T120507Z");
    EXPECT_NE(answers[i].find("\"payload\": " + Json(sent[i].headers["x-amz-content-sha256"])), std::string::npos)
        << answers[i];
    EXPECT_NE(answers[i].find("\"signed\": " + Json(signed_headers)), std::string::npos) << answers[i];
    EXPECT_NE(answers[i].find("\"signature\": " + Json(signature)), std::string::npos) << answers[i];
    EXPECT_TRUE(text::StartsWith(auth, "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20261206/eu-west-1/s3/aws4_request, "))
        << auth;
  }
}

}  // namespace
}  // namespace kestrune
