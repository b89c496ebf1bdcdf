// Uploads a file to a loopback sink that discards what it gets, with the
// HTTP client streaming the body, and beside it `curl -T` of the same file
// to the same sink. Prints throughput and peak memory of each.
// Usage: upload_bench [SIZE_MIB]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "transport/http_client.h"

extern char** environ;

namespace {

// Accepts connections for ever; reads each request to its end and answers 200.
[[noreturn]] void Sink(int listen_fd) {
  // One 1 MiB buffer is reused for every recv on every connection.
  std::vector<char> buf(1 << 20);
  for (;;) {
    int fd = ::accept(listen_fd, nullptr, nullptr);
    if (fd < 0) continue;
    std::string head;
    // -1 means the request head has not fully arrived yet.
    long long body_left = -1;
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if (body_left < 0) {
        head.append(buf.data(), static_cast<size_t>(n));
        size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        size_t cl = head.find("Content-Length: ");
        // The offset 16 is the length of "Content-Length: ". The match is case-sensitive, and a
        // head without this header counts as a body of zero bytes.
        long long length = cl == std::string::npos ? 0 : std::atoll(head.c_str() + cl + 16);
        // Body bytes that came in the same reads as the head are counted. For example, with
        // Content-Length 5000 and a head ending at offset 200 of the first 1000 bytes, 5000 -
        // (1000 - 200 - 4) = 4204 bytes remain.
        body_left = length - static_cast<long long>(head.size() - end - 4);
      } else {
        body_left -= n;
      }
      // The loop also ends on a closed or failed socket (n <= 0), and a reply is sent either way.
      if (body_left <= 0) break;
    }
    // MSG_NOSIGNAL keeps a client that has already gone from raising SIGPIPE in the sink.
    const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
    ::close(fd);
  }
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  long mib = argc > 1 ? std::atol(argv[1]) : 200;
  std::string path = "/var/tmp/kestrune-upload-bench.bin";
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
    for (long i = 0; i < mib; ++i) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }

  int listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // No port is set, so bind lets the kernel choose a free one, which getsockname then reads back
  // for the URL.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd, 4);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/bucket/object";
  // The sink runs in a child process that never returns. The parent closes its copy of the
  // listening socket, and the child keeps accepting on its own copy.
  pid_t sink = ::fork();
  if (sink == 0) Sink(listen_fd);
  ::close(listen_fd);

  // The baseline already includes the 1 MiB block used to write the file.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  auto start = std::chrono::steady_clock::now();
  bool ok;
  int code;
  {
    kestrune::THTTPSend http;
    // The body comes from a FileBodySource, so the file is streamed and not loaded into memory
    // first.
    http.SetBodySource(std::make_unique<kestrune::FileBodySource>(path));
    http.MimeType = "binary/octet-stream";
    ok = http.PerformRequest("PUT", url);
    // The client is destroyed at the end of this block, before the end time is taken.
    code = http.ResultCode;
  }
  auto end = std::chrono::steady_clock::now();
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  std::printf("%ld MiB to a loopback sink\n", mib);
  std::printf("kestrune (streamed): %s %d, %.2f s, %.0f MiB/s, peak RSS %ld KiB (%ld KiB before)\n",
              ok ? "ok" : "FAILED", code, Seconds(start, end), mib / Seconds(start, end),
              after.ru_maxrss, before.ru_maxrss);

  std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "-H", "Expect:", "-T", path, url};
  std::vector<char*> argv_c;
  for (auto& a : args) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  start = std::chrono::steady_clock::now();
  pid_t curl = 0;
  // If curl cannot be spawned, it is reported as not installed and no figures are printed for it.
  if (::posix_spawnp(&curl, "curl", nullptr, nullptr, argv_c.data(), environ) == 0) {
    int status = 0;
    rusage usage{};
    ::wait4(curl, &status, 0, &usage);
    end = std::chrono::steady_clock::now();
    std::printf("curl -T:             %s, %.2f s, %.0f MiB/s, peak RSS %ld KiB\n",
                WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "ok" : "FAILED",
                Seconds(start, end), mib / Seconds(start, end), usage.ru_maxrss);
  } else {
    std::printf("curl -T:             not installed\n");
  }
  ::kill(sink, SIGKILL);
  ::waitpid(sink, nullptr, 0);
  ::unlink(path.c_str());
  // Only the kestrune request decides the exit status.
  return ok ? 0 : 1;
}
