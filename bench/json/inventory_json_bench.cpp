// The stored JSON of two inventories, as the handlers build it, against
// nlohmann::json on the same content: a 150-entry Windows service list and a
// nested WMI document.
//
// Peers: "Dump" serialises a document built outside the timed loop (the fair
// peer for our encoders, which also start from decoded records); "BuildDump"
// builds the document from the same records and then serialises it.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/inventory_json.h"

namespace {

using msgpack::Value;

// Each field is derived from the index alone, with no random source, so every call builds the same
// 150 records and the encoders get equal input. Record 0, for instance, is stopped, has PID 0,
// starts manually and has delayed start set.
std::vector<shared::WindowsService> makeServices() {
  std::vector<shared::WindowsService> out;
  for (int i = 0; i < 150; ++i) {
    const std::string n = std::to_string(i);
    shared::WindowsService s;
    s.Name = "SvcHostService" + n;
    // Status and PID both turn on i % 3 and must stay in step: a stopped service has PID 0, while
    // service 4 is running with PID 1000 + 4 * 7 = 1028.
    s.Status = i % 3 ? "running" : "stopped";
    s.DisplayName = "Windows Background Service Component " + n;
    s.BinPath = "C:\\Windows\\System32\\svchost.exe -k netsvcs -p -s Service" + n;
    // Every fifth description holds double quotes, which JSON must escape, as it must the
    // backslashes in each BinPath. The escaping path is therefore part of what is timed.
    s.Description = i % 5 == 0 ? "Keeps <component> & its settings in sync with the \"central\" store " + n
                               : "Provides support for background operations of component number " + n;
    s.Username = i % 2 ? "LocalSystem" : "NT AUTHORITY\\LocalService";
    s.PID = i % 3 ? 1000u + static_cast<std::uint32_t>(i) * 7u : 0u;
    s.StartType = i % 4 ? "Automatic" : "Manual";
    s.DelayedAutoStart = i % 7 == 0;
    out.push_back(std::move(s));
  }
  return out;
}

// ordered_json keeps members in the order of insertion, so the assignments below fix the member
// order of the output; plain nlohmann::json would sort them by key.
nlohmann::ordered_json buildServices(const std::vector<shared::WindowsService>& list) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& s : list) {
    nlohmann::ordered_json o;
    o["name"] = s.Name;
    o["status"] = s.Status;
    o["display_name"] = s.DisplayName;
    o["binpath"] = s.BinPath;
    o["description"] = s.Description;
    o["username"] = s.Username;
    o["pid"] = s.PID;
    o["start_type"] = s.StartType;
    o["autodelay"] = s.DelayedAutoStart;
    // Moving hands the finished object's storage to the array. A copy here would add to the time
    // that the BuildDump benchmark reports.
    arr.push_back(std::move(o));
  }
  return arr;
}

// About 12 KiB of JSON: eight WMI classes, four instances each.
Value makeWmi() {
  Value::Map root;
  for (const char* cls : {"comp_sys", "cpu", "disk", "graphics", "local_disk", "mem", "network_adapter", "os"}) {
    Value::List instances;
    for (int i = 0; i < 4; ++i) {
      const std::string n = std::to_string(i);
      Value::Map m;
      m["Caption"] = std::string(cls) + " device caption " + n;
      m["Description"] = "Standard " + std::string(cls) + " device & driver <generic> " + n;
      m["DeviceID"] = "PCI\\VEN_8086&DEV_" + n + "&SUBSYS_00000000&REV_00";
      m["Enabled"] = i % 2 == 0;
      // The loads are 12.5, 12.75, 13 and 13.25, all exact in binary, so their decimal texts stay
      // short.
      m["Load"] = 12.5 + i * 0.25;
      // The explicit std::string names the text alternative; a bare literal is a pointer, which
      // the language can also convert to bool.
      m["Manufacturer"] = std::string("Generic Manufacturer Corporation");
      m["Name"] = std::string(cls) + " #" + n;
      m["Size"] = std::uint64_t{512110190592ull + static_cast<std::uint64_t>(i)};
      m["Status"] = std::string("OK");
      m["Version"] = std::string("10.0.19045.3803 (WinBuild.160101.0800)");
      // Each instance sits in a list of its own, so a class maps to four one-element lists, not
      // directly to four maps.
      instances.push_back(Value::List{Value(std::move(m))});
    }
    root[cls] = std::move(instances);
  }
  return root;
}

nlohmann::json buildValue(const Value& value) {
  // std::visit needs the same return type for every alternative, hence the lambda's explicit
  // nlohmann::json. Lists and maps recurse through buildValue until only scalars are left.
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Value::List>) {
          auto arr = nlohmann::json::array();
          for (const auto& e : v) arr.push_back(buildValue(e));
          return arr;
        } else if constexpr (std::is_same_v<T, Value::Map>) {
          auto obj = nlohmann::json::object();
          for (const auto& [k, e] : v) obj[k] = buildValue(e);
          return obj;
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                             std::is_same_v<T, std::uint64_t> || std::is_same_v<T, double> ||
                             std::is_same_v<T, std::string>) {
          return v;
        } else {
          return nullptr;  // not used by this document
        }
      },
      value.asVariant());
}

// Held as the record holds it, so that no call converts (and copies) the list.
const std::optional<std::vector<shared::WindowsService>>& services() {
  // Built on the first call and kept until the process ends; later calls return a reference to the
  // same records.
  static const std::optional<std::vector<shared::WindowsService>> s = makeServices();
  return s;
}
const Value& wmi() {
  static const Value v = makeWmi();
  return v;
}

// Call this after the timing loop, when state.iterations() is final. It multiplies one output's
// size by the iterations, which holds because each iteration produces the same text: 1,000
// iterations of 12,000 bytes count as 12,000,000.
void setBytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["out_bytes"] = static_cast<double>(bytes);
}

void BM_ServicesOurs(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = api::servicesJson(services());
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  setBytes(state, bytes);
}
BENCHMARK(BM_ServicesOurs);

void BM_ServicesNlohmannDump(benchmark::State& state) {
  // Built before the loop starts the timer, so only dump() and the output string are measured.
  const auto doc = buildServices(*services());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = doc.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  setBytes(state, bytes);
}
BENCHMARK(BM_ServicesNlohmannDump);

void BM_ServicesNlohmannBuildDump(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The document is a temporary, so its destruction falls inside the timed iteration along with
    // its construction.
    std::string out = buildServices(*services()).dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  setBytes(state, bytes);
}
BENCHMARK(BM_ServicesNlohmannBuildDump);

void BM_WmiOurs(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = api::wmiJson(wmi());
    // A failed encoding ends the whole run, so no figure is ever reported for a document that was
    // not written.
    if (!out) std::abort();
    bytes = out->size();
    benchmark::DoNotOptimize(*out);
  }
  setBytes(state, bytes);
}
BENCHMARK(BM_WmiOurs);

void BM_WmiNlohmannDump(benchmark::State& state) {
  const auto doc = buildValue(wmi());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = doc.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  setBytes(state, bytes);
}
BENCHMARK(BM_WmiNlohmannDump);

void BM_WmiNlohmannBuildDump(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = buildValue(wmi()).dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  setBytes(state, bytes);
}
BENCHMARK(BM_WmiNlohmannBuildDump);

}  // namespace

// Defines main, which reads the --benchmark_ flags and runs the functions that the BENCHMARK lines
// registered.
BENCHMARK_MAIN();
