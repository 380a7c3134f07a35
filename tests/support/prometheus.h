#pragma once
// A real Prometheus server (/usr/bin/prometheus) for integration tests: its own
// configuration and storage in a temporary directory, its web port on a free
// 127.0.0.1 port, scraping the given targets every second. Stopped by its pid
// when destroyed. One thread at a time per object.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace testsupport {

class PrometheusServer {
 public:
  // Targets are "127.0.0.1:port", scraped at /metrics by the job "nats-api".
  // Waits (bounded) until the server is ready; throws std::runtime_error with
  // its log otherwise.
  explicit PrometheusServer(const std::vector<std::string>& targets);
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  int port() const { return port_; }

  struct Sample {
    std::map<std::string, std::string> labels;  // __name__ included when the result has one
    std::string value;                          // as Prometheus writes it, e.g. "3"
  };
  // An instant query through the HTTP API; throws std::runtime_error when the
  // server answers with an error.
  std::vector<Sample> query(const std::string& promql) const;

  // Runs `promql` until `accept` likes the result or the timeout passes;
  // returns the last result.
  template <typename Accept>
  std::vector<Sample> waitFor(const std::string& promql, Accept accept,
                              std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::vector<Sample> result = query(promql);
      if (accept(result) || std::chrono::steady_clock::now() >= deadline) return result;
      pause();
    }
  }

  std::string log() const;

 private:
  static void pause();

  TempDir dir_;
  int port_ = 0;
  Process process_;
};

}  // namespace testsupport
