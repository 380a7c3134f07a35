/*
 * Runs a Prometheus server that scrapes the given targets every second, and reads values back
 * through its HTTP query API. The constructor writes the configuration, spawns the server on a
 * claimed port and waits for its readiness page. Ready does not mean scraped: a query made right
 * afterwards may return no samples.
 */
#include "support/prometheus.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <thread>

#include "support/http_client.h"
#include "support/net.h"

namespace testsupport {

PrometheusServer::PrometheusServer(const std::vector<std::string>& targets) : port_(freePort()) {
  std::string list;
  // Targets a:1 and b:2 give 'a:1', 'b:2', which the configuration puts between brackets as a YAML
  // list.
  for (const std::string& t : targets) list += (list.empty() ? "'" : ", '") + t + "'";
  const std::string config = dir_.write("prometheus.yml",
                                        "global:\n"
                                        "  scrape_interval: 1s\n"
                                        "  scrape_timeout: 1s\n"
                                        "  evaluation_interval: 1s\n"
                                        "scrape_configs:\n"
                                        "  - job_name: nats-api\n"
                                        "    static_configs:\n"
                                        "      - targets: [" + list + "]\n");
  SpawnOptions spawn;
  spawn.argv = {"/usr/bin/prometheus", "--config.file=" + config, "--storage.tsdb.path=" + dir_.file("data"),
                "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"};
  spawn.stdoutPath = dir_.file("prometheus.log");
  spawn.stderrPath = dir_.file("prometheus.log");
  spawn.workDir = dir_.path();
  process_ = Process::spawn(spawn);
  // An early exit also ends the wait; the check below tells it from readiness.
  const bool ready = waitUntil(
      [&] { return !process_.running() || httpGet(port_, "/-/ready", std::chrono::seconds(2)).status == 200; },
      std::chrono::seconds(30));
  if (!ready || !process_.running()) throw std::runtime_error("prometheus did not come up: " + log());
}

PrometheusServer::~PrometheusServer() { process_.stop(); }

std::string PrometheusServer::log() const { return readFile(dir_.file("prometheus.log")); }

void PrometheusServer::pause() { std::this_thread::sleep_for(std::chrono::milliseconds(250)); }

std::vector<PrometheusServer::Sample> PrometheusServer::query(const std::string& promql) const {
  const HttpReply reply = httpGet(port_, "/api/v1/query?query=" + urlEncode(promql), std::chrono::seconds(10));
  // With exceptions off, a body that is not JSON gives a discarded value, so the error below can
  // still report the status and body.
  const auto doc = nlohmann::json::parse(reply.body, nullptr, false);
  if (reply.status != 200 || doc.is_discarded() || doc.value("status", "") != "success") {
    throw std::runtime_error("query " + promql + " failed: " + std::to_string(reply.status) + " " + reply.body);
  }
  std::vector<Sample> out;
  const auto& data = doc["data"];
  // A scalar result is a single [time, "value"] pair without labels, so it becomes one sample with
  // an empty label map.
  if (data["resultType"] == "scalar") {
    out.push_back({{}, data["result"][1].get<std::string>()});
    return out;
  }
  for (const auto& item : data["result"]) {
    Sample s;
    for (const auto& [k, v] : item["metric"].items()) s.labels[k] = v.get<std::string>();
    // Element 0 is the timestamp. The value is a JSON string and stays text, so NaN and +Inf come
    // through unchanged.
    s.value = item["value"][1].get<std::string>();
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace testsupport
