// The service within the system call filter of its packaged unit: the unit's
// SystemCallFilter=, RestrictAddressFamilies= and MemoryDenyWriteExecute= are
// read from packaging/, expanded by systemd-analyze, and applied by a
// launcher that kills the process at any call outside them. The service comes
// up, takes reports of every storage path, answers its endpoint, notifies the
// service manager, and stops in order.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "monitored_service.h"
#include "payload.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::httpGet;

// Splits on any run of whitespace, so empty or blank text gives an empty vector and callers must
// check before taking the first word.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The values of every `key=` line of the unit.
std::vector<std::string> unitValues(const std::string& unit, const std::string& key) {
  std::vector<std::string> out;
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    // The key must start the line and be followed directly by "=", so a commented-out line or a
    // longer key with the same beginning does not match. Values keep the unit's order and any
    // leading "~".
    if (line.starts_with(key + "=")) out.push_back(line.substr(key.size() + 1));
  }
  return out;
}

// A system call or @group, expanded through systemd-analyze.
void expand(const std::string& item, std::set<std::string>& into, std::set<std::string>& groupsSeen) {
  if (!item.starts_with('@')) {
    into.insert(item);
    return;
  }
  // insert() reports false for a group already expanded, so a group reached by two routes runs
  // systemd-analyze once and the recursion cannot loop.
  if (!groupsSeen.insert(item).second) return;
  std::string output;
  testsupport::SpawnOptions run;
  run.argv = {"systemd-analyze", "--no-pager", "syscall-filter", item};
  ASSERT_EQ(testsupport::runCommand(run, 30s, &output), 0) << output;
  std::istringstream lines(output);
  std::string line;
  std::getline(lines, line);  // the group's own name
  while (std::getline(lines, line)) {
    const auto w = words(line);
    // Member lines are indented, and words() drops the indentation. Blank lines and "#" remarks
    // are no members.
    if (w.empty() || w[0].starts_with('#')) continue;
    // A member may be a group itself, as @basic-io is within @system-service, hence the recursion
    // down to plain call names.
    expand(w[0], into, groupsSeen);
    if (testing::Test::HasFatalFailure()) return;
  }
}

// A bound datagram socket standing in for the service manager's.
class NotifySocket {
 public:
  // dir_ is declared before path_ and so exists when the path is made. It is also destroyed after
  // the socket has been closed.
  NotifySocket() : path_(dir_.file("notify")) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and its last byte is never written, so the path stays terminated.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind " + path_);
  }
  ~NotifySocket() { ::close(fd_); }
  std::string env() const { return "NOTIFY_SOCKET=" + path_; }
  // Every datagram until one holds `line`; false after the timeout.
  bool waitFor(const std::string& line, std::chrono::milliseconds timeout) {
    // One deadline covers the whole wait. The time left is worked out anew for each poll, so a
    // stream of other datagrams cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Newlines around both sides make this a whole-line match: "READY=1\nSTATUS=up" holds
      // READY=1, while "READY=10" does not. A datagram without the line is consumed, so a later
      // wait cannot find it again.
      if (n > 0 && ("\n" + std::string(buf, static_cast<std::size_t>(n)) + "\n").find("\n" + line + "\n") !=
                       std::string::npos) {
        return true;
      }
    }
  }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

class Sandbox : public testing::Test {
 protected:
  // Turns the unit into the two inputs of launcher(): a file with one allowed call per line and a
  // list of address family numbers. Any setting this code cannot interpret fails the test here,
  // before a process is started.
  void SetUp() override {
    const std::string unit = testsupport::readFile(std::string(NATSAPI_SOURCE_DIR) + "/packaging/nats-api.service.in");
    std::set<std::string> allowed;
    std::set<std::string> denied;
    std::set<std::string> groups;
    const auto filters = unitValues(unit, "SystemCallFilter");
    ASSERT_FALSE(filters.empty()) << "the unit has no SystemCallFilter=";
    for (const std::string& value : filters) {
      // A leading "~" turns the whole line into a deny list, not just its first item: "~@a @b"
      // denies both groups.
      const bool deny = value.starts_with('~');
      for (const std::string& item : words(deny ? value.substr(1) : value)) {
        expand(item, deny ? denied : allowed, groups);
        ASSERT_FALSE(HasFatalFailure());
      }
    }
    // Guards against an expansion that yields next to nothing, which would otherwise show up later
    // as a puzzling kill.
    ASSERT_GT(allowed.size(), 100u);
    std::string list;
    for (const std::string& call : allowed) {
      // A call in both sets is left out, whatever the order of the unit's lines.
      if (denied.count(call) == 0) list += call + "\n";
    }
    allowedFile_ = dir_.write("allowed", list);

    static const std::map<std::string, int> kFamilies = {{"AF_UNIX", AF_UNIX}, {"AF_INET", AF_INET}, {"AF_INET6", AF_INET6}};
    const auto familyLines = unitValues(unit, "RestrictAddressFamilies");
    ASSERT_EQ(familyLines.size(), 1u);
    for (const std::string& f : words(familyLines[0])) {
      // An unknown name stops the test with that name in the message, before at() could throw.
      ASSERT_EQ(kFamilies.count(f), 1u) << f;
      // Numbers are joined with commas in the unit's order: on Linux "AF_UNIX AF_INET AF_INET6"
      // becomes "1,2,10".
      families_ += (families_.empty() ? "" : ",") + std::to_string(kFamilies.at(f));
    }
    // launcher() passes neither of these settings on, so the checks hold the unit to exactly one
    // line with the expected value for each.
    ASSERT_EQ(unitValues(unit, "MemoryDenyWriteExecute"), std::vector<std::string>{"yes"});
    ASSERT_EQ(unitValues(unit, "SystemCallArchitectures"), std::vector<std::string>{"native"});
  }

  // A command prefix: append the program and its arguments after the "--". It is usable only once
  // SetUp() has filled both members.
  std::vector<std::string> launcher() const { return {NATSAPI_SECCOMP_EXEC, allowedFile_, families_, "--"}; }

  // Holds the allowed list, so it has to live as long as a launcher may still read it.
  testsupport::TempDir dir_;
  std::string allowedFile_;
  std::string families_;
};

// Gives the next test its meaning: a service that survives proves something only if the launcher
// really kills.
TEST_F(Sandbox, TheLauncherKillsACallOutsideTheFilter) {
  // chroot() is privileged: outside the filter, so the process dies of SIGSYS.
  std::vector<std::string> argv = launcher();
  for (const char* arg : {"chroot", "/", "true"}) argv.emplace_back(arg);
  testsupport::SpawnOptions run;
  run.argv = argv;
  auto process = testsupport::Process::spawn(run);
  const auto status = process.wait(10s);
  ASSERT_TRUE(status);
  // Without the filter chroot would finish with an exit status, whether or not it had the
  // privilege, so only death by SIGSYS passes.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSYS) << *status;
}

TEST_F(Sandbox, TheServiceRunsWithinTheUnitsSystemCallFilter) {
  ServiceHarness h(monitoredOptions());
  MonitoredService service(h);
  // Bound before the service starts, so that its datagram has somewhere to go. The harness is
  // declared first and therefore outlives the service and this socket.
  NotifySocket notify;
  // A soft limit below the hard one: the service raises it, within the filter.
  std::vector<std::string> wrapper = {"prlimit", "--nofile=1024:4096", "--"};
  // prlimit comes first and runs before the filter is in place, so its own calls need not be
  // allowed by the unit.
  for (const std::string& arg : launcher()) wrapper.push_back(arg);
  service.start(wrapper, {notify.env()});
  EXPECT_TRUE(notify.waitFor("READY=1", 10s));
  // The filter is on the service itself (mode 2: a filter).
  EXPECT_NE(testsupport::readFile("/proc/" + std::to_string(service.process().pid()) + "/status").find("\nSeccomp:\t2\n"),
            std::string::npos);

  Publisher& pub = h.publisher();
  pub.publish("agents", "agent-hello", MapPayload().text("agent_id", "m1").text("version", "sandboxed").build());
  pub.publish("agents", "agent-agentinfo",
              MapPayload().text("agent_id", "m2").text("hostname", "h").text("logged_in_username", "u").build());
  pub.publish("agents", "agent-disks",
              MapPayload().text("agent_id", "m2").with("disks", [](Packer& p) { p.pack_array(0); }).build());
  pub.flush();
  // The last value read is returned even on timeout, so a failure shows what the row really held.
  EXPECT_EQ(h.waitForSql("SELECT version FROM agents_agent WHERE agent_id = 'm1'", "sandboxed"), "sandboxed");
  EXPECT_EQ(h.waitForSql("SELECT disks::text FROM agents_agent WHERE agent_id = 'm2'", "[]"), "[]");

  const auto scrape = httpGet(service.port(), "/metrics");
  EXPECT_EQ(scrape.status, 200);
  // 4096 is the hard limit set by prlimit above. A reading of 1024 would mean that the soft limit
  // was never raised.
  EXPECT_NE(scrape.body.find("\nprocess_max_fds 4096\n"), std::string::npos);
  EXPECT_EQ(httpGet(service.port(), "/readyz").body, "ok\n");
  EXPECT_EQ(httpGet(service.port(), "/nope").status, 404);

  service.process().signal(SIGTERM);
  const auto status = service.process().wait(20s);
  ASSERT_TRUE(status);
  // A call outside the filter during shutdown would appear here as a signal instead of an exit.
  EXPECT_TRUE(WIFEXITED(*status)) << "killed by signal " << WTERMSIG(*status) << "\n" << service.log();
  EXPECT_EQ(testsupport::exitCode(*status), 0) << service.log();
  EXPECT_NE(service.log().find("msg=\"Stopped: "), std::string::npos) << service.log();
}

}  // namespace
}  // namespace e2e
