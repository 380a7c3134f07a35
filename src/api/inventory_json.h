#pragma once
// The stored JSON form of the inventories: compact, keys of Disk and
// WindowsService in declaration order, an absent list as null. Only the WMI
// value can fail (NaN, infinities, years outside 0..9999).

#include <optional>
#include <string>
#include <vector>

#include "msgpack/value.h"
#include "shared/records.h"
#include "util/error.h"

namespace api {

std::string disksJson(const std::optional<std::vector<shared::Disk>>& disks);
std::string servicesJson(const std::optional<std::vector<shared::WindowsService>>& services);
[[nodiscard]] util::Result<std::string> wmiJson(const msgpack::Value& wmi);

}  // namespace api
