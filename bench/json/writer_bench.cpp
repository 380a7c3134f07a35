// json::Writer against nlohmann::json on the two inventory shapes that get
// stored: a Windows service list and a nested WMI-like document.
//
// Peers: "Dump" serialises a document built outside the timed loop (the fair
// peer for the writer, which also starts from ready data); "BuildDump" builds
// the document from the same records and then serialises it.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/writer.h"

namespace {

// The common input of both encoders: writeServices and buildServices read the same records, so
// neither has to convert them first.
struct Service {
  std::string name, status, displayName, binpath, description, username;
  std::uint32_t pid = 0;
  std::string startType;
  bool autodelay = false;
};

// All fields follow from the index, so the list is the same on every run. The different divisors
// (2, 3, 4, 5 and 7) keep the fields from changing in step, except status and pid, which belong
// together.
std::vector<Service> makeServices() {
  std::vector<Service> out;
  for (int i = 0; i < 150; ++i) {
    const std::string n = std::to_string(i);
    Service s;
    s.name = "SvcHostService" + n;
    s.status = i % 3 ? "running" : "stopped";
    s.displayName = "Windows Background Service Component " + n;
    s.binpath = "C:\\Windows\\System32\\svchost.exe -k netsvcs -p -s Service" + n;
    // One description in five, 30 of the 150, contains double quotes that have to be escaped; the
    // others have plain text for this field.
    s.description = i % 5 == 0 ? "Keeps <component> & its settings in sync with the \"central\" store " + n
                               : "Provides support for background operations of component number " + n;
    s.username = i % 2 ? "LocalSystem" : "NT AUTHORITY\\LocalService";
    // Uses the same test as status: service 3 is stopped with pid 0, service 5 is running with pid
    // 1000 + 5 * 7 = 1035.
    s.pid = i % 3 ? 1000u + static_cast<std::uint32_t>(i) * 7u : 0u;
    s.startType = i % 4 ? "Automatic" : "Manual";
    s.autodelay = i % 7 == 0;
    out.push_back(std::move(s));
  }
  return out;
}

// The writer is driven as a stream: each key comes directly before its value, and each begin call
// needs its matching end call. The key order repeats that of buildServices, so a change to one
// must be made in the other for the outputs to stay comparable.
void writeServices(json::Writer& w, const std::vector<Service>& list) {
  w.beginArray();
  for (const auto& s : list) {
    w.beginObject();
    w.key("name");
    w.string(s.name);
    w.key("status");
    w.string(s.status);
    w.key("display_name");
    w.string(s.displayName);
    w.key("binpath");
    w.string(s.binpath);
    w.key("description");
    w.string(s.description);
    w.key("username");
    w.string(s.username);
    w.key("pid");
    w.unsignedInteger(s.pid);
    w.key("start_type");
    w.string(s.startType);
    w.key("autodelay");
    w.boolean(s.autodelay);
    w.endObject();
  }
  w.endArray();
}

// Uses ordered_json because it keeps insertion order, which is the order writeServices writes; the
// default json type would sort the members.
nlohmann::ordered_json buildServices(const std::vector<Service>& list) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& s : list) {
    nlohmann::ordered_json o;
    o["name"] = s.name;
    o["status"] = s.status;
    o["display_name"] = s.displayName;
    o["binpath"] = s.binpath;
    o["description"] = s.description;
    o["username"] = s.username;
    o["pid"] = s.pid;
    o["start_type"] = s.startType;
    o["autodelay"] = s.autodelay;
    arr.push_back(std::move(o));
  }
  return arr;
}

// A free-form value as the MessagePack decoder hands it over; map members are
// kept in byte order of their keys.
struct Value {
  // kind says which one of the fields below counts; the others keep their defaults. A
  // default-constructed Value is therefore a null.
  enum class Kind { Null, Bool, Int, Uint, Double, Text, List, Map } kind = Kind::Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string text;
  // A vector may be declared with an element type that is still incomplete, which is what lets a
  // Value contain Values.
  std::vector<Value> list;
  // A plain vector of pairs neither sorts nor detects repeated keys, so whoever fills it must
  // append in byte order and use each key once.
  std::vector<std::pair<std::string, Value>> map;
};

// This and the next three helpers set kind together with its matching field, so that the two
// cannot drift apart.
Value text(std::string s) {
  Value v;
  v.kind = Value::Kind::Text;
  v.text = std::move(s);
  return v;
}
Value uint(std::uint64_t u) {
  Value v;
  v.kind = Value::Kind::Uint;
  v.u = u;
  return v;
}
Value dbl(double d) {
  Value v;
  v.kind = Value::Kind::Double;
  v.d = d;
  return v;
}
Value boolean(bool b) {
  Value v;
  v.kind = Value::Kind::Bool;
  v.b = b;
  return v;
}

Value makeWmi() {
  Value root;
  root.kind = Value::Kind::Map;
  // The names are listed in byte order because the loop appends them to root.map as they come.
  const char* classes[] = {"comp_sys", "cpu", "disk", "graphics", "local_disk", "mem", "network_adapter", "os"};
  for (const char* cls : classes) {
    Value list;
    list.kind = Value::Kind::List;
    for (int i = 0; i < 4; ++i) {
      Value inner;
      inner.kind = Value::Kind::List;
      Value m;
      m.kind = Value::Kind::Map;
      const std::string n = std::to_string(i);
      // These appends must stay in byte order of the keys: Description precedes DeviceID because
      // 's' sorts before 'v'. A new property has to go in at its sorted place.
      m.map.emplace_back("Caption", text(std::string(cls) + " device caption " + n));
      m.map.emplace_back("Description", text("Standard " + std::string(cls) + " device & driver <generic> " + n));
      m.map.emplace_back("DeviceID", text("PCI\\VEN_8086&DEV_" + n + "&SUBSYS_00000000&REV_00"));
      m.map.emplace_back("Enabled", boolean(i % 2 == 0));
      m.map.emplace_back("Load", dbl(12.5 + i * 0.25));
      m.map.emplace_back("Manufacturer", text("Generic Manufacturer Corporation"));
      m.map.emplace_back("Name", text(std::string(cls) + " #" + n));
      m.map.emplace_back("Size", uint(512110190592ull + static_cast<std::uint64_t>(i)));
      m.map.emplace_back("Status", text("OK"));
      m.map.emplace_back("Version", text("10.0.19045.3803 (WinBuild.160101.0800)"));
      // The property map goes into a one-element list, and that list into the class's list, which
      // gives the list-of-lists shape.
      inner.list.push_back(std::move(m));
      list.list.push_back(std::move(inner));
    }
    root.map.emplace_back(cls, std::move(list));
  }
  return root;
}

// Map members are already in byte order; no error can occur for these numbers.
void writeValue(json::Writer& w, const Value& v) {
  // There is no default case: a kind added without a case here would write nothing, and inside a
  // map that would leave a key with no value.
  switch (v.kind) {
    case Value::Kind::Null: w.null(); break;
    case Value::Kind::Bool: w.boolean(v.b); break;
    case Value::Kind::Int: w.integer(v.i); break;
    case Value::Kind::Uint: w.unsignedInteger(v.u); break;
    case Value::Kind::Double:
      // number() reports failure through its result. The loads are finite values from 12.5 to
      // 13.25; JSON has no form for NaN or infinity.
      if (w.number(v.d)) std::abort();
      break;
    case Value::Kind::Text: w.string(v.text); break;
    case Value::Kind::List:
      w.beginArray();
      // The recursion goes as deep as the data nests. For makeWmi that is five levels: root map,
      // class list, instance list, property map, scalar.
      for (const auto& e : v.list) writeValue(w, e);
      w.endArray();
      break;
    case Value::Kind::Map:
      w.beginObject();
      for (const auto& [k, e] : v.map) {
        w.key(k);
        writeValue(w, e);
      }
      w.endObject();
      break;
  }
}

nlohmann::json buildValue(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return v.b;
    case Value::Kind::Int: return v.i;
    case Value::Kind::Uint: return v.u;
    case Value::Kind::Double: return v.d;
    case Value::Kind::Text: return v.text;
    case Value::Kind::List: {
      auto arr = nlohmann::json::array();
      for (const auto& e : v.list) arr.push_back(buildValue(e));
      return arr;
    }
    case Value::Kind::Map: {
      auto obj = nlohmann::json::object();
      // nlohmann::json sorts object members by key, which matches the order already in v.map. A
      // repeated key would be overwritten here, whereas writeValue would write it twice.
      for (const auto& [k, e] : v.map) obj[k] = buildValue(e);
      return obj;
    }
  }
  // Reached only if kind holds none of the named values; it gives every path a return value.
  return nullptr;
}

// The list is made on the first call and shared by all service benchmarks, which only read it.
const std::vector<Service>& services() {
  static const auto s = makeServices();
  return s;
}
const Value& wmi() {
  static const auto v = makeWmi();
  return v;
}

// Needs the final iteration count, so it belongs after the loop. The out_bytes counter shows the
// size of one output, which lets a reader check that the encoders wrote texts of like length.
void setBytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["out_bytes"] = static_cast<double>(bytes);
}

void BM_ServicesWriter(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new string in each iteration means that its growth is timed, as it is for the string that
    // dump() returns. It is declared before the writer that fills it, so it also outlives that
    // writer.
    std::string out;
    json::Writer w(out);
    writeServices(w, services());
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  setBytes(state, bytes);
}
BENCHMARK(BM_ServicesWriter);

void BM_ServicesNlohmannDump(benchmark::State& state) {
  // The document is finished before timing begins; the loop measures serialisation alone.
  const auto doc = buildServices(services());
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
    std::string out = buildServices(services()).dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  setBytes(state, bytes);
}
BENCHMARK(BM_ServicesNlohmannBuildDump);

void BM_WmiWriter(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    json::Writer w(out);
    writeValue(w, wmi());
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  setBytes(state, bytes);
}
BENCHMARK(BM_WmiWriter);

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
    // Building, dumping and destroying the document all fall inside the iteration.
    std::string out = buildValue(wmi()).dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  setBytes(state, bytes);
}
BENCHMARK(BM_WmiNlohmannBuildDump);

}  // namespace

BENCHMARK_MAIN();
