#pragma once
// The six kinds of agent report and their labels, as they travel in a message's
// reply field.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace api {

enum class ReportKind : std::uint8_t { Hello, PublicIP, AgentInfo, Disks, WinSvc, WMI };

inline constexpr std::size_t kReportKinds = 6;

inline constexpr std::array<std::string_view, kReportKinds> kKindLabels{
    "agent-hello", "agent-publicip", "agent-agentinfo", "agent-disks", "agent-winsvc", "agent-wmi",
};

inline constexpr std::string_view kindLabel(ReportKind kind) { return kKindLabels[static_cast<std::size_t>(kind)]; }

// The kind a label names: the whole text, compared case-sensitively.
inline constexpr std::optional<ReportKind> kindFor(std::string_view label) {
  for (std::size_t i = 0; i < kReportKinds; ++i) {
    if (label == kKindLabels[i]) return static_cast<ReportKind>(i);
  }
  return std::nullopt;
}

}  // namespace api
