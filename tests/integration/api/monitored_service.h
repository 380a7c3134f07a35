#pragma once
// The service with a metrics address, started and stopped by the test, for the
// tests of the monitoring endpoint.

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "service_harness.h"
#include "support/http_client.h"
#include "support/net.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace e2e {

class MonitoredService {
 public:
  explicit MonitoredService(ServiceHarness& h) : h_(h), port_(testsupport::freePort()) {}
  ~MonitoredService() { process_.stop(); }

  int port() const { return port_; }
  testsupport::Process& process() { return process_; }
  std::string log() const { return testsupport::readFile(logPath_); }

  // wrapper: a command that runs the service, e.g. {"prlimit", "--nofile=256:1024", "--"};
  // env: "NAME=value" added to its environment.
  void spawn(const std::string& metrics, const std::vector<std::string>& wrapper = {},
             const std::vector<std::string>& env = {}) {
    std::string json = h_.defaultConfigJson();
    json.insert(json.rfind('}'), ", \"metrics\": \"" + metrics + "\"");
    testsupport::SpawnOptions spawn;
    spawn.argv = wrapper;
    for (const std::string& arg : {serviceBinary(), std::string("-config"), h_.writeConfig("monitored.conf", json)}) {
      spawn.argv.push_back(arg);
    }
    spawn.extraEnv = env;
    spawn.stderrPath = logPath_;
    spawn.stdoutPath = logPath_;
    process_ = testsupport::Process::spawn(spawn);
  }

  // Spawns on the free port and waits until /readyz says ready and the NATS
  // server lists the subscription to "*".
  void start(const std::vector<std::string>& wrapper = {}, const std::vector<std::string>& env = {}) {
    using namespace std::chrono_literals;
    spawn("127.0.0.1:" + std::to_string(port_), wrapper, env);
    std::string last;
    const bool up = testsupport::waitUntil(
        [&] {
          if (!process_.running()) return true;
          const auto ready = testsupport::httpGet(port_, "/readyz", 2s);
          const auto subs = testsupport::httpGet(h_.nats().monitorPort(), "/connz?subs=1", 2s);
          last = std::to_string(ready.status) + " " + ready.body + subs.body;
          return ready.status == 200 && subs.body.find("\"*\"") != std::string::npos;
        },
        20s);
    if (!up || !process_.running()) throw std::runtime_error("service did not come up: " + last + log());
  }

  // /readyz until it answers `status`; returns the last body.
  std::string waitReady(int status, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    using namespace std::chrono_literals;
    std::string body;
    testsupport::waitUntil(
        [&] {
          auto r = testsupport::httpGet(port_, "/readyz", 5s);
          body = std::to_string(r.status) + " " + r.body;
          return r.status == status;
        },
        timeout);
    return body;
  }

 private:
  ServiceHarness& h_;
  const int port_;
  const std::string logPath_ = h_.writeConfig("monitored.log", "");
  testsupport::Process process_;
};

inline ServiceOptions monitoredOptions() {
  ServiceOptions options;
  options.logLevel = "info";
  options.agents = {"m1", "m2"};
  options.nats.monitoring = true;
  return options;
}

}  // namespace e2e
