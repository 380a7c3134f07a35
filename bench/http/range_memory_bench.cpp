// Peak memory of the HTTP server under requests with many ranges, against the
// same requests without them, in one process and one run. A route serves a
// body the size of a real scrape (14 KB); 16 clients with small receive
// buffers send their requests at once and read nothing for a while, as slow
// readers do, then read everything. Phases, in order: plain requests (the
// peer), then three rounds of the same with a Range header of 2,600 ranges
// (`bytes=0-,0-,...`). After each phase: the peak resident size so far
// (VmHWM), the resident size then (VmRSS) and the bytes each client received.
// A server that honours the ranges answers each with the body once per range.
//
//   build/bench/bench/http/range_memory_bench [clients] [ranges]
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"

namespace {

using namespace std::chrono_literals;

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::char_traits<char>::length(field), nullptr, 10);
  }
  return -1;
}

int dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;  // a slow reader's window
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// Every client sends its request, waits, then reads to the end; returns the
// mean bytes received.
long phase(int port, int clients, const std::string& request) {
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) {
    fds.push_back(dial(port));
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(fds.back(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }
  std::this_thread::sleep_for(1s);  // the server builds its answers meanwhile
  long total = 0;
  char buf[65536];
  for (int fd : fds) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      total += n;
    }
    ::close(fd);
  }
  return total / clients;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 16;
  const int ranges = argc > 2 ? std::atoi(argv[2]) : 2600;
  const std::string body(14 * 1024, 'm');
  auto server = http::Server::start(http::ListenAddress{"127.0.0.1", 0},
                                    {{"/metrics", [&body] { return http::Response{200, "text/plain", body}; }}});
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  const int port = (*server)->port();
  std::string range = "bytes=0-";
  for (int i = 1; i < ranges; ++i) range += ",0-";
  const std::string plain = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string ranged = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\nRange: " + range + "\r\n\r\n";

  std::printf("%d clients, body %zu B, Range of %d ranges (%zu B of request)\n", clients, body.size(), ranges,
              ranged.size());
  std::printf("%-10s %12s %12s %16s\n", "phase", "VmHWM KiB", "VmRSS KiB", "B per client");
  const long start = statusKiB("VmHWM:");
  std::printf("%-10s %12ld %12ld %16s\n", "start", start, statusKiB("VmRSS:"), "");
  long received = phase(port, clients, plain);
  const long plainPeak = statusKiB("VmHWM:");
  std::printf("%-10s %12ld %12ld %16ld\n", "plain", plainPeak, statusKiB("VmRSS:"), received);
  for (int round = 1; round <= 3; ++round) {
    received = phase(port, clients, ranged);
    std::printf("%-10s %12ld %12ld %16ld\n", ("ranged " + std::to_string(round)).c_str(), statusKiB("VmHWM:"),
                statusKiB("VmRSS:"), received);
  }
  std::printf("peak after the ranged rounds / peak after the plain one: %.2f\n",
              static_cast<double>(statusKiB("VmHWM:")) / static_cast<double>(plainPeak));
}
