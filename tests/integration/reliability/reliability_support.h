#pragma once
// Helpers shared by the reliability tests: the service started on a
// configuration of the test's own (a pooler in front of the database), the
// service's memory figures, and counting lines of its log.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "service_harness.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace reliability {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer runtimes keep freed memory in quarantine and shadow it, so the
// service's resident size says nothing about its own allocations there.
constexpr bool kMemoryFiguresMeaningful = false;
#else
constexpr bool kMemoryFiguresMeaningful = true;
#endif

// nats-api on a configuration given whole. One thread at a time.
class ServiceProcess {
 public:
  // Starts the service and waits until a check-in of the harness's probe row,
  // published through `publisher`, is stored. Throws with the log on failure.
  ServiceProcess(e2e::ServiceHarness& harness, const std::string& configJson, const std::string& logLevel = "info");
  testsupport::Process& process() { return process_; }
  std::string log() const { return testsupport::readFile(dir_.file("service.log")); }

 private:
  testsupport::TempDir dir_;
  testsupport::Process process_;
};

// The configuration of `harness` with the database at host:port instead.
std::string configWithDatabase(e2e::ServiceHarness& harness, const std::string& host, int port);

// VmRSS and VmHWM of a process from /proc/<pid>/status, in KiB; 0 when unknown.
struct MemoryFigures {
  std::int64_t rssKiB = 0;
  std::int64_t peakKiB = 0;
};
MemoryFigures memoryOf(pid_t pid);

// Occurrences of `needle` in `text`.
std::size_t countOf(const std::string& text, const std::string& needle);

// A check-in payload (map form) for `agent` with `version`.
std::string checkIn(const std::string& agent, const std::string& version);

// A BEFORE UPDATE trigger on agents_agent that holds every statement for
// `seconds`, so that a burst keeps many pool connections busy at once.
void slowDownUpdates(e2e::ServiceHarness& harness, double seconds);

// The service's connection as the NATS server sees it (/connz).
struct ServerView {
  bool found = false;
  std::int64_t outMsgs = 0;       // messages the server has sent to it
  std::int64_t pendingBytes = 0;  // bytes the server holds for it, not yet written
  int port = 0;                   // its local port
};
ServerView serviceSeenByServer(testsupport::NatsServer& nats);

// Bytes queued in the kernel, both ways and on both ends, on the loopback
// connection between two ports; -1 when there is no such connection.
std::int64_t kernelQueued(int portA, int portB);

// Waits (up to 120 s) until the server has sent `count` more messages to the
// service than `before` counted, and neither the server nor the kernel holds
// any of them: the service has read them all. A test failure when not.
bool readByService(e2e::ServiceHarness& h, const ServerView& before, std::int64_t count);

}  // namespace reliability
