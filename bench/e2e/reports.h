#pragma once
// Agent reports for the end-to-end benchmark: MessagePack payloads as agents send
// them, the mix of kinds, and the JSON texts and statements that the service stores
// for them (so that pgbench can run the very same UPDATEs as the ceiling).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

enum class Kind { kHello, kAgentInfo, kPublicIp, kDisks, kWinSvc, kWmi };

struct KindInfo {
  Kind kind;
  const char* label;  // the reply text
  int weight;         // per 100 reports of the mix
};

// About 86% check-ins, 6% agent information, 2% each of the rest.
const std::vector<KindInfo>& mix();

// Agent identifiers: decimal texts, so that pgbench's random() can name them too.
constexpr int kFirstAgent = 10000001;
std::string agentId(int n);  // n in [0, agents)

// The kind of report number i of the mix: a fixed, shuffled sequence with the
// weights above in every block of 100.
Kind mixKind(std::uint64_t i);
const char* labelOf(Kind k);

// Pre-encoded bodies; payload() prepends the map header and the agent id.
class Reports {
 public:
  Reports();
  // version empty: the agents' ordinary version text. `seq` varies the agent
  // information between its two forms (a logged-in user, or "None").
  std::string payload(Kind k, const std::string& agent, std::uint64_t seq, std::string_view version = {}) const;
  // UPDATE statements that the service runs for report `seq` of kind k.
  static int statements(Kind k, std::uint64_t seq);

  // The JSON texts that the service stores, for pgbench's variables.
  const std::string& disksJson() const { return disksJson_; }
  const std::string& servicesJson() const { return servicesJson_; }
  const std::string& wmiJson() const { return wmiJson_; }

 private:
  std::string disksBody_, servicesBody_, wmiBody_;  // "key", value (MessagePack)
  std::string disksJson_, servicesJson_, wmiJson_;
};

// pgbench scripts with the service's statements and weights, into dir; `pipeline`
// wraps each report's statements in \startpipeline ... \endpipeline.
void writePgbenchScripts(const Reports& reports, const std::string& dir, bool pipeline);

}  // namespace e2e
