#pragma once
// The records that agents send, one per kind of report. Each layout below
// states the fields once, in declaration order, with their wire keys: that
// order is the array form's order, the order fieldsOf shows them in, and the
// key order of the stored JSON for Disk and WindowsService.
//
// Plain value types; a decoded record owns all of its texts and lists.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "msgpack/record.h"
#include "msgpack/value.h"

namespace shared {

struct CheckInNats {
  std::string Agentid;
  std::string Version;

  friend bool operator==(const CheckInNats&, const CheckInNats&) = default;
};
constexpr auto recordLayout(const CheckInNats*) {
  return std::tuple{msgpack::field("agent_id", &CheckInNats::Agentid),
                    msgpack::field("version", &CheckInNats::Version)};
}

struct PublicIPNats {
  std::string Agentid;
  std::string PublicIP;

  friend bool operator==(const PublicIPNats&, const PublicIPNats&) = default;
};
constexpr auto recordLayout(const PublicIPNats*) {
  return std::tuple{msgpack::field("agent_id", &PublicIPNats::Agentid),
                    msgpack::field("public_ip", &PublicIPNats::PublicIP)};
}

struct AgentInfoNats {
  std::string Agentid;
  std::string Username;
  std::string Hostname;
  std::string OS;
  std::string Platform;
  double TotalRAM = 0;
  std::int64_t BootTime = 0;
  bool RebootNeeded = false;
  std::string GoArch;

  friend bool operator==(const AgentInfoNats&, const AgentInfoNats&) = default;
};
constexpr auto recordLayout(const AgentInfoNats*) {
  return std::tuple{msgpack::field("agent_id", &AgentInfoNats::Agentid),
                    msgpack::field("logged_in_username", &AgentInfoNats::Username),
                    msgpack::field("hostname", &AgentInfoNats::Hostname),
                    msgpack::field("operating_system", &AgentInfoNats::OS),
                    msgpack::field("plat", &AgentInfoNats::Platform),
                    msgpack::field("total_ram", &AgentInfoNats::TotalRAM),
                    msgpack::field("boot_time", &AgentInfoNats::BootTime),
                    msgpack::field("needs_reboot", &AgentInfoNats::RebootNeeded),
                    msgpack::field("goarch", &AgentInfoNats::GoArch)};
}

// Sizes are texts as the agent reports them; nothing here interprets them.
struct Disk {
  std::string Device;
  std::string Fstype;
  std::string Total;
  std::string Used;
  std::string Free;
  std::int64_t Percent = 0;

  friend bool operator==(const Disk&, const Disk&) = default;
};
constexpr auto recordLayout(const Disk*) {
  return std::tuple{msgpack::field("device", &Disk::Device), msgpack::field("fstype", &Disk::Fstype),
                    msgpack::field("total", &Disk::Total),   msgpack::field("used", &Disk::Used),
                    msgpack::field("free", &Disk::Free),     msgpack::field("percent", &Disk::Percent)};
}

struct WinDisksNats {
  std::string Agentid;
  std::optional<std::vector<Disk>> Disks;  // absent and empty are stored differently

  friend bool operator==(const WinDisksNats&, const WinDisksNats&) = default;
};
constexpr auto recordLayout(const WinDisksNats*) {
  return std::tuple{msgpack::field("agent_id", &WinDisksNats::Agentid),
                    msgpack::field("disks", &WinDisksNats::Disks)};
}

struct WindowsService {
  std::string Name;
  std::string Status;
  std::string DisplayName;
  std::string BinPath;
  std::string Description;
  std::string Username;
  std::uint32_t PID = 0;
  std::string StartType;
  bool DelayedAutoStart = false;

  friend bool operator==(const WindowsService&, const WindowsService&) = default;
};
constexpr auto recordLayout(const WindowsService*) {
  return std::tuple{msgpack::field("name", &WindowsService::Name),
                    msgpack::field("status", &WindowsService::Status),
                    msgpack::field("display_name", &WindowsService::DisplayName),
                    msgpack::field("binpath", &WindowsService::BinPath),
                    msgpack::field("description", &WindowsService::Description),
                    msgpack::field("username", &WindowsService::Username),
                    msgpack::field("pid", &WindowsService::PID),
                    msgpack::field("start_type", &WindowsService::StartType),
                    msgpack::field("autodelay", &WindowsService::DelayedAutoStart)};
}

struct WinSvcNats {
  std::string Agentid;
  std::optional<std::vector<WindowsService>> WinSvcs;

  friend bool operator==(const WinSvcNats&, const WinSvcNats&) = default;
};
constexpr auto recordLayout(const WinSvcNats*) {
  return std::tuple{msgpack::field("agent_id", &WinSvcNats::Agentid),
                    msgpack::field("services", &WinSvcNats::WinSvcs)};
}

struct WinWMINats {
  std::string Agentid;
  msgpack::Value WMI;

  friend bool operator==(const WinWMINats&, const WinWMINats&) = default;
};
constexpr auto recordLayout(const WinWMINats*) {
  return std::tuple{msgpack::field("agent_id", &WinWMINats::Agentid), msgpack::field("wmi", &WinWMINats::WMI)};
}

// The fields of any record above as const references, in declaration order
// (how the logger and the JSON writer walk a record).
template <msgpack::Record T>
auto fieldsOf(const T& record) {
  return msgpack::tieFields(record);
}

}  // namespace shared
