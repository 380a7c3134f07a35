// Delivery rate of our client against libnats, subscribed to the same server
// and fed the same stream: 1,000,000 messages of 100 bytes, written by a raw
// socket publisher in windows so that neither subscriber is cut off by the
// server as a slow consumer. The server is usually the bottleneck, so beside
// items_per_second (wall clock) each run reports cpu_ns_per_msg: the whole
// process's CPU time per message, which is the client's own cost plus the
// same small publisher share for both. The server is shared and noisy: run
// with --benchmark_enable_random_interleaving=true --benchmark_repetitions=4
// and compare the means.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nats/connection.h"
#include "support/nats_server.h"

namespace {

using namespace std::chrono_literals;

constexpr int kMessages = 1'000'000;
constexpr int kPayload = 100;
constexpr int kWindow = 100'000;  // messages in flight at most
constexpr int kBatch = 10'000;

testsupport::NatsServer& server() {
  static testsupport::NatsServer s;
  return s;
}

// A minimal publisher over a plain socket: CONNECT once, then pre-built PUB lines.
class RawPublisher {
 public:
  explicit RawPublisher(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("publisher: connect failed");
    }
    send("CONNECT {\"verbose\":false,\"pedantic\":false}\r\n");
    const std::string payload(kPayload, 'p');
    for (int i = 0; i < kBatch; ++i) batch_ += "PUB bench agent-hello 100\r\n" + payload + "\r\n";
  }
  ~RawPublisher() { ::close(fd_); }
  void sendBatch() { send(batch_); }

 private:
  void send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("publisher: send failed");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  int fd_ = -1;
  std::string batch_;
};

// Publishes the stream while `received` trails by at most a window.
void publishStream(const std::atomic<int>& received) {
  RawPublisher pub(server().port());
  for (int sent = 0; sent < kMessages; sent += kBatch) {
    while (sent - received.load(std::memory_order_relaxed) > kWindow) std::this_thread::sleep_for(20us);
    pub.sendBatch();
  }
  while (received.load() < kMessages) std::this_thread::sleep_for(100us);
}

double processCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

void BM_OurClient(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    std::atomic<int> received{0};
    const std::vector<nats::Option> opts{nats::withName("bench")};
    auto conn = nats::Connection::connect(server().url(), opts);
    if (!conn) {
      state.SkipWithError(conn.error().message().c_str());
      return;
    }
    if ((*conn)->subscribe("bench", [&](nats::Message&& m) {
          benchmark::DoNotOptimize(m.payload.data());
          received.fetch_add(1, std::memory_order_relaxed);
        }) ||
        (*conn)->flush(5s)) {
      state.SkipWithError("subscribe failed");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = processCpuSeconds();
    publishStream(received);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cpu += processCpuSeconds() - cpuStart;
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.counters["cpu_ns_per_msg"] = cpu * 1e9 / (static_cast<double>(state.iterations()) * kMessages);
}

void onLibnatsMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  benchmark::DoNotOptimize(natsMsg_GetData(msg));
  natsMsg_Destroy(msg);
  static_cast<std::atomic<int>*>(closure)->fetch_add(1, std::memory_order_relaxed);
}

void BM_Libnats(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    std::atomic<int> received{0};
    natsConnection* nc = nullptr;
    natsSubscription* sub = nullptr;
    if (natsConnection_ConnectTo(&nc, server().url().c_str()) != NATS_OK ||
        natsConnection_Subscribe(&sub, nc, "bench", onLibnatsMessage, &received) != NATS_OK ||
        natsSubscription_SetPendingLimits(sub, 524288, 64 * 1024 * 1024) != NATS_OK ||
        natsConnection_FlushTimeout(nc, 5000) != NATS_OK) {
      state.SkipWithError("libnats set-up failed");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = processCpuSeconds();
    publishStream(received);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cpu += processCpuSeconds() - cpuStart;
    natsSubscription_Destroy(sub);
    natsConnection_Destroy(nc);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.counters["cpu_ns_per_msg"] = cpu * 1e9 / (static_cast<double>(state.iterations()) * kMessages);
}

BENCHMARK(BM_OurClient)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Libnats)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
