// Publishes one report of every kind for a few sample agents, the way agents do:
// a single-token subject, the kind label in the reply field, a MessagePack map
// keyed by the wire keys. A development tool; the service never publishes.
//
//   nats-api-sample-publisher <nats-url> <user> <password> <agent-id>...

#define MSGPACK_NO_BOOST
#include <nats/nats.h>

#include <cstdio>
#include <map>
#include <msgpack.hpp>
#include <string>
#include <vector>

namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;

// The calls below are joined by the comma operator, which runs them left to right, so each key is
// written before its value. Function arguments would give no such order.
void str(Packer& p, const std::string& s) { p.pack(s); }

// The count given to pack_map must equal the pairs written after it, as the packer does not check
// it. The result is built from pointer and length because msgpack bytes may include zeros.
std::string helloReport(const std::string& agent) {
  msgpack::sbuffer buf;
  Packer p(buf);
  p.pack_map(2);
  str(p, "agent_id"), str(p, agent);
  str(p, "version"), str(p, "2.0.1");
  return {buf.data(), buf.size()};
}

std::string publicIpReport(const std::string& agent, int n) {
  msgpack::sbuffer buf;
  Packer p(buf);
  p.pack_map(2);
  str(p, "agent_id"), str(p, agent);
  str(p, "public_ip"), str(p, "203.0.113." + std::to_string(10 + n));
  return {buf.data(), buf.size()};
}

// Agents at even positions report alice and those at odd positions the text None, so two ids are
// enough to publish both.
std::string agentInfoReport(const std::string& agent, int n) {
  msgpack::sbuffer buf;
  Packer p(buf);
  p.pack_map(9);
  str(p, "agent_id"), str(p, agent);
  str(p, "logged_in_username"), str(p, n % 2 == 0 ? "alice" : "None");
  str(p, "hostname"), str(p, "host-" + std::to_string(n));
  str(p, "operating_system"), str(p, "Windows 10 Pro, 64 bit (build 19045)");
  str(p, "plat"), str(p, "windows");
  str(p, "total_ram"), p.pack_double(15.6);
  str(p, "boot_time"), p.pack_int64(1714550430);
  str(p, "needs_reboot"), p.pack_true();
  str(p, "goarch"), str(p, "amd64");
  return {buf.data(), buf.size()};
}

// The figures agree with each other: 201.9 used plus 274.4 free is 476.3 in total, and 201.9 of
// that is about 42 percent.
std::string disksReport(const std::string& agent) {
  msgpack::sbuffer buf;
  Packer p(buf);
  p.pack_map(2);
  str(p, "agent_id"), str(p, agent);
  // The array is the single value of the disks key, so the outer map still has two pairs. Its
  // length must match the device list in the loop.
  str(p, "disks"), p.pack_array(2);
  for (const char* dev : {"C:", "D:"}) {
    p.pack_map(6);
    str(p, "device"), str(p, dev);
    str(p, "fstype"), str(p, "NTFS");
    str(p, "total"), str(p, "476.3 GB");
    str(p, "used"), str(p, "201.9 GB");
    str(p, "free"), str(p, "274.4 GB");
    str(p, "percent"), p.pack_int(42);
  }
  return {buf.data(), buf.size()};
}

// The two entries differ where it matters to a reader of the data: one runs with a pid, the other
// is stopped with pid 0 and a delayed start. The first description holds <, > and &, which markup
// has to escape.
std::string servicesReport(const std::string& agent) {
  msgpack::sbuffer buf;
  Packer p(buf);
  p.pack_map(2);
  str(p, "agent_id"), str(p, agent);
  str(p, "services"), p.pack_array(2);
  struct Svc {
    const char *name, *status, *display, *description;
    unsigned pid;
    bool delayed;
  };
  for (const Svc& s : {Svc{"Spooler", "running", "Print Spooler", "Queues <print> jobs & more", 2208, false},
                       Svc{"wuauserv", "stopped", "Windows Update", "Keeps the system up to date", 0, true}}) {
    p.pack_map(9);
    str(p, "name"), str(p, s.name);
    str(p, "status"), str(p, s.status);
    str(p, "display_name"), str(p, s.display);
    str(p, "binpath"), str(p, "C:\\Windows\\System32\\svchost.exe -k netsvcs");
    str(p, "description"), str(p, s.description);
    str(p, "username"), str(p, "LocalSystem");
    // Packed in the shortest form that fits: 2208 takes a two-byte integer, 0 a single byte.
    str(p, "pid"), p.pack_uint32(s.pid);
    str(p, "start_type"), str(p, "Automatic");
    str(p, "autodelay"), p.pack(s.delayed);
  }
  return {buf.data(), buf.size()};
}

std::string wmiReport(const std::string& agent) {
  msgpack::sbuffer buf;
  Packer p(buf);
  p.pack_map(2);
  str(p, "agent_id"), str(p, agent);
  // Three pairs follow at this level: os, an array of one map; cpu, a map; and mem_gb, a plain
  // number. Each nested header claims only the items directly after it, so a wrong count would
  // shift everything behind it.
  str(p, "wmi"), p.pack_map(3);
  str(p, "os"), p.pack_array(1);
  p.pack_map(2);
  str(p, "Caption"), str(p, "Microsoft Windows 10 Pro");
  str(p, "BuildNumber"), str(p, "19045");
  str(p, "cpu"), p.pack_map(2);
  str(p, "Name"), str(p, "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
  str(p, "NumberOfCores"), p.pack_uint8(6);
  str(p, "mem_gb"), p.pack_double(15.6);
  return {buf.data(), buf.size()};
}

// The label travels in the reply argument, so no answer is awaited. NATS_OK means the client
// accepted the message, not that the server has it; main flushes for that.
bool publish(natsConnection* conn, const std::string& subject, const char* label, const std::string& payload) {
  natsStatus s = natsConnection_PublishRequest(conn, subject.c_str(), label, payload.data(),
                                               static_cast<int>(payload.size()));
  if (s != NATS_OK) {
    std::fprintf(stderr, "publish %s: %s\n", label, natsStatus_GetText(s));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Five covers the program name, three connection arguments and at least one agent id. Wrong
  // usage exits with 2, failures at run time with 1.
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <nats-url> <user> <password> <agent-id>...\n", argv[0]);
    return 2;
  }
  natsOptions* opts = nullptr;
  natsConnection* conn = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  // Each step runs only if the one before succeeded, so s keeps the first error for the message
  // below.
  if (s == NATS_OK) s = natsOptions_SetURL(opts, argv[1]);
  if (s == NATS_OK) s = natsOptions_SetUserInfo(opts, argv[2], argv[3]);
  if (s == NATS_OK) s = natsConnection_Connect(&conn, opts);
  if (s != NATS_OK) {
    std::fprintf(stderr, "connect %s: %s\n", argv[1], natsStatus_GetText(s));
    return 1;
  }
  bool ok = true;
  for (int i = 4; i < argc; ++i) {
    const std::string agent = argv[i];
    const int n = i - 4;
    // &= evaluates its right side even when ok is already false, so one failed report does not
    // stop the rest.
    ok &= publish(conn, agent, "agent-hello", helloReport(agent));
    ok &= publish(conn, agent, "agent-publicip", publicIpReport(agent, n));
    ok &= publish(conn, agent, "agent-agentinfo", agentInfoReport(agent, n));
    ok &= publish(conn, agent, "agent-disks", disksReport(agent));
    ok &= publish(conn, agent, "agent-winsvc", servicesReport(agent));
    ok &= publish(conn, agent, "agent-wmi", wmiReport(agent));
  }
  // Waits up to five seconds for the server to answer, which shows that it has processed the
  // messages buffered so far.
  if (natsConnection_FlushTimeout(conn, 5000) != NATS_OK) ok = false;
  std::printf("published %d reports for %d agents\n", 6 * (argc - 4), argc - 4);
  natsConnection_Destroy(conn);
  natsOptions_Destroy(opts);
  // Tears down the library itself, so it comes after both objects are destroyed.
  nats_Close();
  return ok ? 0 : 1;
}
