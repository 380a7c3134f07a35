// The monitoring endpoint under a crowd of connections that send nothing, or a
// byte a second, reopened as the service closes them: the intake goes on
// storing reports, a scrape is answered at once, and the endpoint's share of the
// descriptors stays bounded, also under a low descriptor limit.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <stop_token>
#include <thread>
#include <vector>

#include "monitored_service.h"
#include "payload.h"
#include "support/http_client.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::httpGet;

// The descriptors `pid` holds.
int openDescriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// This process needs a descriptor per member of the crowd.
void allowDescriptors(rlim_t n) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur >= n) return;
  limit.rlim_cur = std::max(n, std::min(limit.rlim_max, rlim_t{65536}));
  if (limit.rlim_max < n) limit.rlim_max = n;  // as root
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0) << "the test needs " << n << " descriptors";
}

// Connections to 127.0.0.1:port from a thread of their own: `idle` send
// nothing, `trickling` send a byte of a request every second. Each one the
// server closes is opened again (a bounded number per round), as an attacker
// would. Connects do not block: a server that does not accept cannot stall it.
class Crowd {
 public:
  Crowd(int port, int idle, int trickling) : port_(port), trickling_(trickling) {
    members_.resize(static_cast<std::size_t>(idle + trickling), -1);
    for (int& fd : members_) fd = dial();
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~Crowd() {
    thread_.request_stop();
    thread_.join();
    for (int fd : members_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int reopened() const { return reopened_; }

 private:
  int dial() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // EINPROGRESS
    return fd;
  }

  void run(const std::stop_token& stop) {
    static constexpr std::string_view kRequest = "GET /metrics HTTP/1.1\r\nX-Slow: ";
    std::size_t sent = 0;
    auto nextByte = Clock::now();
    std::vector<pollfd> polls(members_.size());
    while (!stop.stop_requested()) {
      for (std::size_t i = 0; i < members_.size(); ++i) polls[i] = {members_[i], POLLIN | POLLRDHUP, 0};
      ::poll(polls.data(), polls.size(), 20);
      int budget = 100;  // reopened per round: about 5,000 a second at most
      for (std::size_t i = 0; i < members_.size() && budget > 0; ++i) {
        if (members_[i] >= 0 && (polls[i].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
        if (members_[i] >= 0) ::close(members_[i]);
        members_[i] = dial();
        ++reopened_;
        --budget;
      }
      if (Clock::now() >= nextByte) {
        nextByte += 1s;
        const char byte = sent < kRequest.size() ? kRequest[sent] : 'a';
        ++sent;
        for (std::size_t i = members_.size() - static_cast<std::size_t>(trickling_); i < members_.size(); ++i) {
          (void)::send(members_[i], &byte, 1, MSG_NOSIGNAL);
        }
      }
    }
  }

  const int port_;
  const int trickling_;  // the last ones
  std::vector<int> members_;
  std::atomic<int> reopened_{0};
  std::jthread thread_;
};

// The endpoint's own descriptors: the cap, the connections cut and not yet
// closed, and the listening socket.
constexpr int kEndpointDescriptors = 256 + 64 + 1;

// Waits (bounded) until the crowd has reached the service: its descriptors
// have grown by more than a few and then stopped growing. Returns the most seen.
int awaitCrowd(pid_t pid, int before) {
  int most = 0;
  auto grown = Clock::now();
  const bool settled = testsupport::waitUntil(
      [&] {
        if (const int n = openDescriptors(pid); n > most) {
          most = n;
          grown = Clock::now();
        }
        return most >= before + 150 && Clock::now() - grown > 300ms;
      },
      10s);
  EXPECT_TRUE(settled) << "the crowd did not reach the service: " << most << " descriptors";
  return most;
}

// Ends the service's database sessions: the next report needs a new socket.
void endDatabaseSessions(ServiceHarness& h) {
  h.pg().sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename = '" + h.pg().user() + "'");
}

std::string metric(const std::string& exposition, const std::string& name) {
  const auto at = exposition.find("\n" + name + " ");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 2;
  return exposition.substr(start, exposition.find('\n', start) - start);
}

TEST(MonitoringUnderACrowd, AScrapeIsAnsweredAtOnceAndACheckInStoredWhileIdleAndTricklingClientsHoldOn) {
  allowDescriptors(4096);
  ServiceHarness h(monitoredOptions());
  MonitoredService service(h);
  service.start();
  const pid_t pid = service.process().pid();
  const int before = openDescriptors(pid);

  Crowd crowd(service.port(), 1000, 50);
  int most = awaitCrowd(pid, before);
  endDatabaseSessions(h);

  std::vector<Clock::duration> took;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    const auto scrape = httpGet(service.port(), "/metrics", 10s);
    took.push_back(Clock::now() - start);
    EXPECT_EQ(scrape.status, 200);
    EXPECT_NE(scrape.body.find("nats_api_reports_received_total"), std::string::npos);
    most = std::max(most, openDescriptors(pid));
  }
  std::sort(took.begin(), took.end());
  // A scrape is not held up by the crowd: the median well within the 100 ms
  // asked, the slowest within a second on a busy machine (not a deadline of 5 s).
  EXPECT_LT(took[2], 100ms);
  EXPECT_LT(took.back(), 1s);

  h.publisher().publish("agents", "agent-hello", MapPayload().text("agent_id", "m1").text("version", "crowd").build());
  h.publisher().flush();
  EXPECT_EQ(h.waitForSql("SELECT version FROM agents_agent WHERE agent_id = 'm1'", "crowd"), "crowd")
      << service.log();
  most = std::max(most, openDescriptors(pid));
  EXPECT_LE(most, before + kEndpointDescriptors + 4) << "descriptors held at most";
  EXPECT_GT(crowd.reopened(), 700);  // past the cap, the service closed the oldest
  EXPECT_TRUE(service.process().running());
}

TEST(MonitoringUnderACrowd, CheckInsAreStoredWithTwoThousandIdleClientsUnderALimitOf1024Descriptors) {
  allowDescriptors(4096);
  ServiceOptions options = monitoredOptions();
  for (int i = 0; i < 20; ++i) options.agents.push_back("c" + std::to_string(i));
  ServiceHarness h(options);
  MonitoredService service(h);
  // Started with a soft limit of 256 under a hard one of 1,024: the service takes the 1,024.
  service.start({"prlimit", "--nofile=256:1024", "--"});
  const pid_t pid = service.process().pid();
  EXPECT_EQ(metric(httpGet(service.port(), "/metrics").body, "process_max_fds"), "1024");
  const int before = openDescriptors(pid);

  Crowd crowd(service.port(), 2000, 0);
  int most = awaitCrowd(pid, before);
  endDatabaseSessions(h);

  for (int i = 0; i < 20; ++i) {
    h.publisher().publish("agents", "agent-hello",
                          MapPayload().text("agent_id", "c" + std::to_string(i)).text("version", "crowd").build());
  }
  h.publisher().flush();
  EXPECT_EQ(h.waitForSql("SELECT count(*) FROM agents_agent WHERE version = 'crowd'", "20"), "20") << service.log();
  EXPECT_EQ(service.log().find("Too many open files"), std::string::npos) << service.log();
  most = std::max(most, openDescriptors(pid));
  EXPECT_LE(most, before + kEndpointDescriptors + 4) << "descriptors held at most";
  EXPECT_TRUE(service.process().running());
}

}  // namespace
}  // namespace e2e
