/*
 * Renders decoded inventories as JSON text. Disks and services share listJson, which walks the
 * list and calls a writer for one element, while a WMI value, whose shape is known only at run
 * time, goes through writeValue, which recurses into arrays and maps. Each public function builds
 * its own string and Writer, so calls share no state. Errors arise only in writeValue and travel
 * up to wmiJson.
 */
#include "api/inventory_json.h"

#include "json/writer.h"

namespace api {

namespace {

void writeDisk(json::Writer& w, const shared::Disk& d) {
  w.beginObject();
  w.key("device");
  w.string(d.Device);
  w.key("fstype");
  w.string(d.Fstype);
  w.key("total");
  w.string(d.Total);
  w.key("used");
  w.string(d.Used);
  w.key("free");
  w.string(d.Free);
  w.key("percent");
  w.integer(d.Percent);
  w.endObject();
}

void writeService(json::Writer& w, const shared::WindowsService& s) {
  w.beginObject();
  w.key("name");
  w.string(s.Name);
  w.key("status");
  w.string(s.Status);
  w.key("display_name");
  w.string(s.DisplayName);
  w.key("binpath");
  w.string(s.BinPath);
  w.key("description");
  w.string(s.Description);
  w.key("username");
  w.string(s.Username);
  w.key("pid");
  w.unsignedInteger(s.PID);
  w.key("start_type");
  w.string(s.StartType);
  w.key("autodelay");
  w.boolean(s.DelayedAutoStart);
  w.endObject();
}

// An absent list gives null and an empty one gives [], so the two stay distinct in the stored
// text.
template <typename T, typename WriteElement>
std::string listJson(const std::optional<std::vector<T>>& list, WriteElement writeElement) {
  std::string out;
  json::Writer w(out);
  if (!list) {
    w.null();
    return out;
  }
  w.beginArray();
  for (const T& element : *list) writeElement(w, element);
  w.endArray();
  return out;
}

// Recursive over the value's nesting, which the decoder bounds (1,024 levels).
util::Error writeValue(json::Writer& w, const msgpack::Value& value) {
  return std::visit(
      [&w](const auto& v) -> util::Error {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.boolean(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          w.integer(v);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          // Kept apart from the signed case: 18446744073709551615 fits in uint64 but would turn
          // into -1 as int64.
          w.unsignedInteger(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return w.number(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.string(v);
        } else if constexpr (std::is_same_v<T, util::TimePoint>) {
          return w.time(v);
        } else if constexpr (std::is_same_v<T, msgpack::Extension>) {
          w.beginObject();
          w.key("Tag");
          w.unsignedInteger(v.tag);
          w.key("Data");
          // Absent data becomes null; data that is present but empty still goes through base64.
          if (v.data) {
            w.base64(*v.data);
          } else {
            w.null();
          }
          w.key("Value");
          w.null();
          w.endObject();
        } else if constexpr (std::is_same_v<T, std::vector<msgpack::Value>>) {
          w.beginArray();
          for (const auto& element : v) {
            // The first error ends the walk with the enclosing arrays and objects still open, so
            // the text written so far is not valid JSON and must be dropped. For [1, NaN] the walk
            // stops at the NaN, after the 1 is written, and endArray is not reached.
            if (auto err = writeValue(w, element); err) return err;
          }
          w.endArray();
        } else {
          // std::map iterates in ascending byte order of its keys.
          w.beginObject();
          for (const auto& [key, element] : v) {
            w.key(key);
            if (auto err = writeValue(w, element); err) return err;
          }
          w.endObject();
        }
        return util::Error();
      },
      value.asVariant());
}

}  // namespace

std::string disksJson(const std::optional<std::vector<shared::Disk>>& disks) {
  return listJson(disks, writeDisk);
}

std::string servicesJson(const std::optional<std::vector<shared::WindowsService>>& services) {
  return listJson(services, writeService);
}

util::Result<std::string> wmiJson(const msgpack::Value& wmi) {
  std::string out;
  json::Writer w(out);
  // On failure the partial text in out is discarded and only the error is returned.
  if (auto err = writeValue(w, wmi); err) return err;
  return out;
}

}  // namespace api
