#include "reports.h"

#include "api/grouped_statements.h"

#include <msgpack.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>

namespace e2e {

namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;

// Copies by pointer and length, since packed bytes may contain zeros that would end a C string
// early.
std::string str(const msgpack::sbuffer& b) { return {b.data(), b.size()}; }

// Texts here need no JSON escapes, so the JSON is built by plain concatenation.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Filled by position in disks(), so the order of the fields matters: four of the five texts could
// be swapped without a compile error.
struct Disk {
  std::string device, fstype, total, used, free;
  int percent;
};

struct Service {
  std::string name, status, display, binpath, description, username;
  std::uint32_t pid;
  std::string startType;
  bool autodelay;
};

std::vector<Disk> disks() {
  return {{"C:", "NTFS", "476.3 GB", "201.9 GB", "274.4 GB", 42},
          {"D:", "NTFS", "931.5 GB", "512.0 GB", "419.5 GB", 55},
          {"E:", "FAT32", "29.8 GB", "1.2 GB", "28.6 GB", 4}};
}

std::vector<Service> services() {
  std::vector<Service> out;
  for (int i = 0; i < 150; ++i) {
    const std::string n = std::to_string(i);
    // Values vary with the index alone. Service 3 is stopped, so its pid is 0, and it is Automatic
    // under LocalService; service 4 runs with pid 1000 + 17 * 4 = 1068 and is Manual under
    // LocalSystem.
    out.push_back(Service{
        "Svc" + n + "Host",
        i % 3 == 0 ? "stopped" : "running",
        "Example Platform Service Number " + n,
        "C:\\Windows\\System32\\svchost.exe -k LocalServiceNetworkRestricted -p -s Svc" + n,
        "Provides background support for component " + n +
            " of the platform. If this service is stopped, dependent features will not work as expected.",
        i % 2 == 0 ? "LocalSystem" : "NT AUTHORITY\\LocalService",
        static_cast<std::uint32_t>(i % 3 == 0 ? 0 : 1000 + 17 * i),
        i % 4 == 0 ? "Manual" : "Automatic",
        i % 5 == 0,
    });
  }
  return out;
}

// A WMI detail of about 12 KiB: sections of one-element arrays of string maps.
std::map<std::string, std::vector<std::map<std::string, std::string>>> wmi() {
  static constexpr std::array<const char*, 10> kSections = {
      "base_board", "bios", "comp_sys", "comp_sys_prod", "cpu", "disk", "graphics", "mem", "network_adapter", "os"};
  std::map<std::string, std::vector<std::map<std::string, std::string>>> out;
  for (const char* section : kSections) {
    std::map<std::string, std::string> fields;
    // Ten sections of 18 properties make 180 pairs, which is where the size comes from.
    for (int f = 0; f < 18; ++f) {
      fields["Property" + std::to_string(f) + "Name"] =
          std::string(section) + " value " + std::to_string(f) + " reported by the management instrumentation";
    }
    out[section] = {fields};
  }
  return out;
}

// Writes the map header and the first pair. `mapSize` includes agent_id, so the caller must append
// exactly mapSize - 1 pairs. MessagePack maps have no end mark, which is why packed pieces can
// simply be joined as strings.
std::string prefix(int mapSize, const std::string& agent) {
  msgpack::sbuffer b;
  Packer p(b);
  p.pack_map(mapSize);
  p.pack(std::string("agent_id"));
  p.pack(agent);
  return str(b);
}

// Alternates between blocks of 100, because mixKind() repeats its order in each block and parity
// alone would give a position the same answer forever. Report 7 has no user (0 xor 7 is odd),
// while report 107 has one (1 xor 107 = 106 is even).
bool agentInfoHasUser(std::uint64_t seq) { return (((seq / 100) ^ seq) & 1) == 0; }

}  // namespace

// The weights add up to 100, so each is a percentage, and mixKind() gets a block of 100 entries.
// The order of the entries matters too, as it is the input of the seeded shuffle.
const std::vector<KindInfo>& mix() {
  static const std::vector<KindInfo> kMix = {
      {Kind::kHello, "agent-hello", 86},   {Kind::kAgentInfo, "agent-agentinfo", 6},
      {Kind::kPublicIp, "agent-publicip", 2}, {Kind::kDisks, "agent-disks", 2},
      {Kind::kWinSvc, "agent-winsvc", 2},  {Kind::kWmi, "agent-wmi", 2},
  };
  return kMix;
}

// The id serves as both the subject and the agent_id of a report. The pgbench scripts draw from
// the same range, starting at kFirstAgent.
std::string agentId(int n) { return std::to_string(kFirstAgent + n); }

Kind mixKind(std::uint64_t i) {
  // Built on the first call and then reused. Each kind is entered as often as its weight says, and
  // the shuffle with a fixed seed spreads the rare, large kinds among the check-ins in the same
  // way on each run. Any 100 consecutive reports therefore have the exact mix.
  static const std::vector<Kind> kBlock = [] {
    std::vector<Kind> block;
    for (const KindInfo& k : mix()) block.insert(block.end(), k.weight, k.kind);
    std::mt19937 rng(12345);
    std::shuffle(block.begin(), block.end(), rng);
    return block;
  }();
  return kBlock[i % kBlock.size()];
}

const char* labelOf(Kind k) {
  for (const KindInfo& info : mix()) {
    if (info.kind == k) return info.label;
  }
  return "";
}

// Each block below packs one large kind and writes its JSON in the same loop, so the two forms
// cannot drift apart. A stored body is a key and its value without the surrounding map header,
// which prefix() supplies for each agent.
Reports::Reports() {
  {
    msgpack::sbuffer b;
    Packer p(b);
    p.pack(std::string("disks"));
    const auto list = disks();
    p.pack_array(static_cast<std::uint32_t>(list.size()));
    disksJson_ = "[";
    for (const Disk& d : list) {
      // The number announced here must equal the pairs packed below; otherwise a reader would take
      // the following bytes for part of this map.
      p.pack_map(6);
      p.pack(std::string("device")), p.pack(d.device);
      p.pack(std::string("fstype")), p.pack(d.fstype);
      p.pack(std::string("total")), p.pack(d.total);
      p.pack(std::string("used")), p.pack(d.used);
      p.pack(std::string("free")), p.pack(d.free);
      p.pack(std::string("percent")), p.pack_int(d.percent);
      // A length above 1 means that something already follows the opening bracket, so a comma is
      // due. The other lists use the same test.
      if (disksJson_.size() > 1) disksJson_ += ",";
      disksJson_ += "{\"device\":" + quoted(d.device) + ",\"fstype\":" + quoted(d.fstype) +
                    ",\"total\":" + quoted(d.total) + ",\"used\":" + quoted(d.used) +
                    ",\"free\":" + quoted(d.free) + ",\"percent\":" + std::to_string(d.percent) + "}";
    }
    disksJson_ += "]";
    disksBody_ = str(b);
  }
  {
    msgpack::sbuffer b;
    Packer p(b);
    p.pack(std::string("services"));
    const auto list = services();
    p.pack_array(static_cast<std::uint32_t>(list.size()));
    servicesJson_ = "[";
    // Used for the JSON text, where a backslash must be doubled; the MessagePack form takes the
    // text as it is. It is applied to binpath and username, the two fields whose values contain
    // backslashes.
    auto esc = [](std::string s) {  // backslashes only
      std::string o;
      for (char c : s) {
        if (c == '\\') o += '\\';
        o += c;
      }
      return o;
    };
    for (const Service& s : list) {
      p.pack_map(9);
      p.pack(std::string("name")), p.pack(s.name);
      p.pack(std::string("status")), p.pack(s.status);
      p.pack(std::string("display_name")), p.pack(s.display);
      p.pack(std::string("binpath")), p.pack(s.binpath);
      p.pack(std::string("description")), p.pack(s.description);
      p.pack(std::string("username")), p.pack(s.username);
      p.pack(std::string("pid")), p.pack_uint32(s.pid);
      p.pack(std::string("start_type")), p.pack(s.startType);
      p.pack(std::string("autodelay")), p.pack(s.autodelay);
      if (servicesJson_.size() > 1) servicesJson_ += ",";
      servicesJson_ += "{\"name\":" + quoted(s.name) + ",\"status\":" + quoted(s.status) +
                       ",\"display_name\":" + quoted(s.display) + ",\"binpath\":" + quoted(esc(s.binpath)) +
                       ",\"description\":" + quoted(s.description) + ",\"username\":" + quoted(esc(s.username)) +
                       ",\"pid\":" + std::to_string(s.pid) + ",\"start_type\":" + quoted(s.startType) +
                       ",\"autodelay\":" + (s.autodelay ? "true" : "false") + "}";
    }
    servicesJson_ += "]";
    servicesBody_ = str(b);
  }
  {
    msgpack::sbuffer b;
    Packer p(b);
    p.pack(std::string("wmi"));
    const auto detail = wmi();
    p.pack_map(static_cast<std::uint32_t>(detail.size()));
    wmiJson_ = "{";
    for (const auto& [section, items] : detail) {
      p.pack(section);
      p.pack_array(static_cast<std::uint32_t>(items.size()));
      if (wmiJson_.size() > 1) wmiJson_ += ",";
      wmiJson_ += quoted(section) + ":[";
      for (const auto& fields : items) {
        p.pack_map(static_cast<std::uint32_t>(fields.size()));
        wmiJson_ += "{";
        bool first = true;
        for (const auto& [k, v] : fields) {  // std::map: byte order, as the service writes it
          p.pack(k), p.pack(v);
          if (!first) wmiJson_ += ",";
          first = false;
          wmiJson_ += quoted(k) + ":" + quoted(v);
        }
        wmiJson_ += "}";
      }
      wmiJson_ += "]";
    }
    wmiJson_ += "}";
    wmiBody_ = str(b);
  }
}

// Returns a complete report for one agent. `seq` varies the public IP and the logged-in user, and
// `version` is used by check-ins alone. The three large kinds cost little more than a copy, which
// keeps the driver's own work small while it publishes.
std::string Reports::payload(Kind k, const std::string& agent, std::uint64_t seq, std::string_view version) const {
  switch (k) {
    case Kind::kHello: {
      std::string out = prefix(2, agent);
      msgpack::sbuffer b;
      Packer p(b);
      p.pack(std::string("version"));
      // The latency phase passes its send time here as the version; an empty view selects the
      // fixed text.
      p.pack(version.empty() ? std::string("2.4.7") : std::string(version));
      return out + str(b);
    }
    case Kind::kPublicIp: {
      msgpack::sbuffer b;
      Packer p(b);
      p.pack(std::string("public_ip"));
      // The last number runs from 0 to 249: report 253 gets 3.
      p.pack("203.0.113." + std::to_string(seq % 250));
      return prefix(2, agent) + str(b);
    }
    case Kind::kAgentInfo: {
      msgpack::sbuffer b;
      Packer p(b);
      p.pack(std::string("logged_in_username")), p.pack(std::string(agentInfoHasUser(seq) ? "alice" : "None"));
      p.pack(std::string("hostname")), p.pack("DESKTOP-" + agent);
      p.pack(std::string("operating_system")), p.pack(std::string("Windows 10 Pro, 64 bit (build 19045)"));
      p.pack(std::string("plat")), p.pack(std::string("windows"));
      p.pack(std::string("total_ram")), p.pack_double(15.6);
      p.pack(std::string("boot_time")), p.pack_int64(1714550430);
      p.pack(std::string("needs_reboot")), p.pack(false);
      p.pack(std::string("goarch")), p.pack(std::string("amd64"));
      // Nine pairs: the eight packed above and agent_id.
      return prefix(9, agent) + str(b);
    }
    case Kind::kDisks:
      return prefix(2, agent) + disksBody_;
    case Kind::kWinSvc:
      return prefix(2, agent) + servicesBody_;
    case Kind::kWmi:
      return prefix(2, agent) + wmiBody_;
  }
  return {};
}

int Reports::statements(Kind k, std::uint64_t seq) {
  // Has to agree with the user chosen in payload(), hence the shared test. With a user the report
  // takes three updates, as in info_user.sql, and without one two, as in info_none.sql. runMix
  // waits for the sum, so a wrong count would make it stop early or time out.
  if (k == Kind::kAgentInfo) return agentInfoHasUser(seq) ? 3 : 2;
  return 1;
}

void writePgbenchScripts(const Reports& reports, const std::string& dir, bool pipeline) {
  (void)reports;
  const std::string aid = "\\set a random(" + std::to_string(kFirstAgent) + ", " +
                          std::to_string(kFirstAgent + 4999) + ")\n";
  auto write = [&](const std::string& name, const std::vector<std::string>& statements) {
    std::ofstream f(dir + "/" + name);
    if (!f) throw std::runtime_error("cannot write " + dir + "/" + name);
    f << aid;
    if (pipeline) f << "\\startpipeline\n";
    for (const auto& s : statements) f << s << "\n";
    if (pipeline) f << "\\endpipeline\n";
  };
  // The service's statements, parameters as pgbench variables (-M extended binds them).
  const std::string where = " WHERE agents_agent.agent_id=:a;";
  write("hello.sql", {"UPDATE agents_agent SET last_seen=:ts, version=:ver" + where});
  auto info = [&](const std::string& user) {
    return "UPDATE agents_agent SET hostname=:host, operating_system=:os, plat=:plat, total_ram=:ram, "
           "boot_time=:boot, needs_reboot=:reboot, logged_in_username=:" + user + where;
  };
  write("info_user.sql", {info("user"), "UPDATE agents_agent SET goarch=:arch" + where,
                          "UPDATE agents_agent SET last_logged_in_user=:user" + where});
  write("info_none.sql", {info("none"), "UPDATE agents_agent SET goarch=:arch" + where});
  write("publicip.sql", {"UPDATE agents_agent SET public_ip=:ip" + where});
  write("disks.sql", {"UPDATE agents_agent SET disks=:disks" + where});
  write("winsvc.sql", {"UPDATE agents_agent SET services=:svcs" + where});
  write("wmi.sql", {"UPDATE agents_agent SET wmi_detail=:wmi" + where});
  // The service's shared check-in statement, over groups of :g agents of the
  // client's own share (every :clients-th agent: no two clients on one row, as
  // no two of the service's groups share an agent, and each group's rows spread
  // over the table as the service's are): the arrays are made by a query first.
  {
    std::string sql = api::checkInGroup().build({}).sql;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"$1", ":ids"}, {"$2", ":tss"}, {"$3", ":vers"}}) {
      sql.replace(sql.find(from), from.size(), to);
    }
    std::ofstream f(dir + "/hello_grouped.sql");
    f << "\\set o random(0, :slice - 1)\n"
         "SELECT '{' || string_agg('\"' || (" << kFirstAgent
      << " + :client_id::int + ((:o::int + i) % :slice::int) * :clients::int) || '\"', ',') || '}' AS ids, "
         "'{' || string_agg('\"' || :ts || '\"', ',') || '}' AS tss, "
         "'{' || string_agg('\"' || :ver || '\"', ',') || '}' AS vers "
         "FROM generate_series(0, :g::int - 1) AS i \\gset\n"
      << sql << ";\n";
  }
  std::ofstream(dir + "/disks.json") << reports.disksJson();
  std::ofstream(dir + "/services.json") << reports.servicesJson();
  std::ofstream(dir + "/wmi.json") << reports.wmiJson();
}

}  // namespace e2e
