// Decoding agent inventories: our pull decoder against msgpack-cxx's unpack
// plus a hand-written conversion into the same records. Each benchmark also
// reports allocations per decode ("allocs") beside the allocations that a copy
// of the decoded record makes ("record_allocs"): the record's own strings,
// vector buffers and map nodes, the least any decoder into these types needs.

#include <benchmark/benchmark.h>

#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <msgpack.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/decode_agent_record.h"
#include "shared/records.h"

namespace {
// Per thread and without a locked instruction, so that counting costs both
// decoders next to nothing; the benchmarks run on one thread.
thread_local std::uint64_t gAllocations = 0;

// malloc(0) may return null, while operator new must return a usable pointer or throw, so a
// request for zero bytes asks for one. The counter rises once per call, whatever the size.
void* allocate(std::size_t n) {
  ++gAllocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

// Replacement operators must be global, which is why the unnamed namespace closes before them and
// opens again after. They count whatever goes through these operators in the process; memory that
// a library takes directly from malloc is not counted.
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
// The memory came from malloc, so every form of delete has to end in free. Deletions leave the
// counter alone: it counts allocations made, not memory still held.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;
using msgpack::Value;

// MessagePack text is a length header followed by the raw bytes, so the two calls must give the
// same size. Lengths in the format have at most 32 bits.
void packStr(Packer& pk, std::string_view s) {
  pk.pack_str(static_cast<std::uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
}

// 150 services of a typical Windows host, about 50 KiB.
std::string winSvcPayload() {
  static const char* kStarts[] = {"Automatic", "Manual", "Disabled"};
  static const char* kUsers[] = {"LocalSystem", "NT AUTHORITY\\LocalService", "NT AUTHORITY\\NetworkService"};
  msgpack::sbuffer buf;
  Packer pk(buf);
  // MessagePack maps and arrays state their size up front and have no end mark. The count must
  // equal the pairs that follow, here agent_id and services; adding a key without raising it would
  // corrupt the payload.
  pk.pack_map(2);
  packStr(pk, "agent_id");
  packStr(pk, "kXyBcNqLrTwPzMmVhGfDsAeQjUoIiYtR");
  packStr(pk, "services");
  pk.pack_array(150);
  for (int k = 0; k < 150; ++k) {
    const std::string name = "Svc" + std::to_string(k) + (k % 3 ? "Helper" : "Broker");
    // Nine pairs follow for each service; keep this number in step with the keys below.
    pk.pack_map(9);
    packStr(pk, "name");
    packStr(pk, name);
    packStr(pk, "status");
    packStr(pk, k % 4 ? "running" : "stopped");
    packStr(pk, "display_name");
    packStr(pk, "Windows " + name + " Service (" + name + ")");
    packStr(pk, "binpath");
    packStr(pk, "C:\\Windows\\system32\\svchost.exe -k netsvcs -p -s " + name);
    packStr(pk, "description");
    packStr(pk, "Provides infrastructure support for " + name +
                    ". If this service is stopped, features that rely on it will not work.");
    packStr(pk, "username");
    packStr(pk, kUsers[k % 3]);
    packStr(pk, "pid");
    // Follows the same k % 4 test as status: service 4 is stopped with pid 0, service 5 runs with
    // pid 1000 + 37 * 5 = 1185. The packer picks the shortest encoding, so the zero takes a single
    // byte.
    pk.pack(static_cast<std::uint32_t>(k % 4 ? 1000 + 37 * k : 0));
    packStr(pk, "start_type");
    packStr(pk, kStarts[k % 3]);
    packStr(pk, "autodelay");
    pk.pack(k % 5 == 0);
  }
  return std::string(buf.data(), buf.size());
}

// A WMI detail of about 12 KiB: classes of lists of lists of property maps.
std::string wmiPayload() {
  msgpack::sbuffer buf;
  Packer pk(buf);
  pk.pack_map(2);
  packStr(pk, "agent_id");
  packStr(pk, "kXyBcNqLrTwPzMmVhGfDsAeQjUoIiYtR");
  packStr(pk, "wmi");
  static const char* kClasses[] = {"os", "cpu", "mem", "disk", "bios", "graphics", "network_adapter", "comp_sys"};
  // Must equal the number of names in kClasses and the loop bound below.
  pk.pack_map(8);
  for (int c = 0; c < 8; ++c) {
    packStr(pk, kClasses[c]);
    // Classes 2 and 3 (mem and disk) get three items and the other six get one, which makes 12
    // items and, at 30 properties each, 360 properties.
    const int items = c == 2 || c == 3 ? 3 : 1;
    pk.pack_array(static_cast<std::uint32_t>(items));
    for (int i = 0; i < items; ++i) {
      pk.pack_array(1);
      pk.pack_map(30);
      for (int p = 0; p < 30; ++p) {
        packStr(pk, "Property" + std::to_string(p) + "Name");
        // The remainder spreads the value types: of 30 properties, 8 are texts, 8 large integers,
        // 7 booleans and 7 short mixed arrays.
        switch (p % 4) {
          case 0:
            packStr(pk, "Value of " + std::string(kClasses[c]) + " property " + std::to_string(p) + " (vendor text)");
            break;
          case 1:
            pk.pack(static_cast<std::uint64_t>(17179869184ULL + 4096ULL * static_cast<std::uint64_t>(p)));
            break;
          case 2:
            // Only p = 2, 6, 10 and so on come here, so the test alternates: true for 2, false for
            // 6, true for 10.
            pk.pack(p % 8 == 2);
            break;
          default:
            pk.pack_array(3);
            // In this branch p is at least 3, so the number is always negative and reaches
            // convertValue as NEGATIVE_INTEGER. For p = 3 the array is -3, 4.5, "item".
            pk.pack(static_cast<std::int64_t>(-p));
            pk.pack(1.5 * p);
            packStr(pk, "item");
        }
      }
    }
  }
  return std::string(buf.data(), buf.size());
}

// ---- msgpack-cxx conversion into the same records ------------------------

std::string_view keyOf(const msgpack::object& o) {
  // The view points into memory behind the unpacked object and is valid only while that lives.
  // Binary keys are accepted like text keys; any other type throws.
  if (o.type == msgpack::type::STR) return {o.via.str.ptr, o.via.str.size};
  if (o.type == msgpack::type::BIN) return {o.via.bin.ptr, o.via.bin.size};
  throw std::runtime_error("key");
}

// Nil leaves the target as it was, which is empty in a fresh record. Text and binary are both
// copied, and other types throw.
void convert(const msgpack::object& o, std::string& out) {
  if (o.type == msgpack::type::STR) {
    out.assign(o.via.str.ptr, o.via.str.size);
  } else if (o.type == msgpack::type::BIN) {
    out.assign(o.via.bin.ptr, o.via.bin.size);
  } else if (o.type != msgpack::type::NIL) {
    throw std::runtime_error("text");
  }
}

// Matches keys in whatever order they arrive. Unknown keys are skipped, absent ones leave the
// field's default, and a repeated key overwrites the earlier value.
void convert(const msgpack::object& o, shared::WindowsService& s) {
  if (o.type != msgpack::type::MAP) throw std::runtime_error("service");
  for (std::uint32_t k = 0; k < o.via.map.size; ++k) {
    const auto& kv = o.via.map.ptr[k];
    const std::string_view key = keyOf(kv.key);
    // The string overload of convert handles the text fields. For pid and autodelay, as<>() throws
    // msgpack::type_error if the value does not fit the type.
    if (key == "name") convert(kv.val, s.Name);
    else if (key == "status") convert(kv.val, s.Status);
    else if (key == "display_name") convert(kv.val, s.DisplayName);
    else if (key == "binpath") convert(kv.val, s.BinPath);
    else if (key == "description") convert(kv.val, s.Description);
    else if (key == "username") convert(kv.val, s.Username);
    else if (key == "pid") s.PID = kv.val.as<std::uint32_t>();
    else if (key == "start_type") convert(kv.val, s.StartType);
    else if (key == "autodelay") s.DelayedAutoStart = kv.val.as<bool>();
  }
}

shared::WinSvcNats convertWinSvc(const msgpack::object& o) {
  shared::WinSvcNats r;
  if (o.type != msgpack::type::MAP) throw std::runtime_error("record");
  for (std::uint32_t k = 0; k < o.via.map.size; ++k) {
    const auto& kv = o.via.map.ptr[k];
    const std::string_view key = keyOf(kv.key);
    if (key == "agent_id") {
      convert(kv.val, r.Agentid);
    } else if (key == "services" && kv.val.type == msgpack::type::ARRAY) {
      // emplace() makes the list present even when the array is empty; a services value that is
      // not an array leaves it absent.
      auto& list = r.WinSvcs.emplace();
      // Sizing the list once gives a single buffer, and each service is then filled in place,
      // which keeps the peer's allocations low.
      list.resize(kv.val.via.array.size);
      for (std::uint32_t i = 0; i < kv.val.via.array.size; ++i) convert(kv.val.via.array.ptr[i], list[i]);
    }
  }
  return r;
}

// Copies the object tree into owning Values, depth first. Signed and unsigned integers keep
// separate types, because BM_Decode compares the result with our decoder's record. Extension types
// fall to the default case and throw.
Value convertValue(const msgpack::object& o) {
  switch (o.type) {
    case msgpack::type::NIL: return Value();
    case msgpack::type::BOOLEAN: return Value(o.via.boolean);
    case msgpack::type::POSITIVE_INTEGER: return Value(static_cast<std::uint64_t>(o.via.u64));
    case msgpack::type::NEGATIVE_INTEGER: return Value(static_cast<std::int64_t>(o.via.i64));
    // msgpack-cxx holds both float widths as a double in f64, so one case serves for both.
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64: return Value(o.via.f64);
    case msgpack::type::STR: return Value(std::string(o.via.str.ptr, o.via.str.size));
    case msgpack::type::BIN: return Value(std::string(o.via.bin.ptr, o.via.bin.size));
    case msgpack::type::ARRAY: {
      Value::List list;
      list.reserve(o.via.array.size);
      for (std::uint32_t i = 0; i < o.via.array.size; ++i) list.push_back(convertValue(o.via.array.ptr[i]));
      return Value(std::move(list));
    }
    case msgpack::type::MAP: {
      Value::Map map;
      for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
        // With a repeated key the last value wins. The key view is copied into a string, since the
        // map outlives the unpacked object.
        map.insert_or_assign(std::string(keyOf(o.via.map.ptr[i].key)), convertValue(o.via.map.ptr[i].val));
      }
      return Value(std::move(map));
    }
    default: throw std::runtime_error("value");
  }
}

shared::WinWMINats convertWmi(const msgpack::object& o) {
  shared::WinWMINats r;
  if (o.type != msgpack::type::MAP) throw std::runtime_error("record");
  for (std::uint32_t k = 0; k < o.via.map.size; ++k) {
    const auto& kv = o.via.map.ptr[k];
    const std::string_view key = keyOf(kv.key);
    if (key == "agent_id") convert(kv.val, r.Agentid);
    else if (key == "wmi") r.WMI = convertValue(kv.val);
  }
  return r;
}

// Works in two stages: unpack() builds an object tree owned by the handle, then the conversion
// copies the data into the record. The handle must stay alive until the conversion is done; the
// returned record no longer depends on it. Any Record other than WinSvcNats is treated as WMI.
template <typename Record>
Record peerDecode(const std::string& payload) {
  msgpack::object_handle oh = msgpack::unpack(payload.data(), payload.size());
  if constexpr (std::is_same_v<Record, shared::WinSvcNats>) {
    return convertWinSvc(oh.get());
  } else {
    return convertWmi(oh.get());
  }
}

// The allocations that copying a record makes: its own storage and no more.
template <typename Record>
double recordAllocations(const Record& r) {
  // The difference is read while the copy is still alive, and freeing it later would not change
  // the count anyway.
  const std::uint64_t before = gAllocations;
  Record copy = r;
  benchmark::DoNotOptimize(copy);
  return static_cast<double>(gAllocations - before);
}

// The first call builds both payloads, whichever is asked for. Callers fetch theirs before their
// loop, so building is neither timed nor counted, and the reference stays valid for the whole run.
const std::string& payloadFor(bool wmi) {
  static const std::string svc = winSvcPayload();
  static const std::string w = wmiPayload();
  return wmi ? w : svc;
}

// kOurs selects the decoder at compile time, so the loop has no run-time branch between the two.
// Record selects the payload.
template <typename Record, bool kOurs>
void BM_Decode(benchmark::State& state) {
  constexpr bool kWmi = std::is_same_v<Record, shared::WinWMINats>;
  const std::string& payload = payloadFor(kWmi);
  const auto ours = api::decodeAgentRecord<Record>(payload);
  // Both decoders must give equal records before either is timed, since a speed comparison means
  // little if the results differ. The first test also guards the dereference in the second.
  if (!ours || !(*ours == peerDecode<Record>(payload))) {
    state.SkipWithError("decoders disagree");
    return;
  }
  // Taken after the agreement check, so that the check's own allocations are left out.
  const std::uint64_t before = gAllocations;
  for (auto _ : state) {
    if constexpr (kOurs) {
      auto r = api::decodeAgentRecord<Record>(payload);
      benchmark::DoNotOptimize(r);
    } else {
      auto r = peerDecode<Record>(payload);
      benchmark::DoNotOptimize(r);
    }
  }
  const double iterations = static_cast<double>(state.iterations());
  // Averaged over the finished loop: 3,000 allocations in 10 iterations are reported as 300.
  state.counters["allocs"] = static_cast<double>(gAllocations - before) / iterations;
  state.counters["record_allocs"] = recordAllocations(*ours);
  state.counters["payload_bytes"] = static_cast<double>(payload.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(payload.size()) * state.iterations());
}

// The floor for any decoder into these types: building the record's own
// storage, measured as a copy of the decoded record.
template <typename Record>
void BM_CopyRecord(benchmark::State& state) {
  // Decoded once before the loop; each iteration then times one copy and its destruction, just as
  // the decode loops include destroying their result.
  const auto decoded = api::decodeAgentRecord<Record>(payloadFor(std::is_same_v<Record, shared::WinWMINats>));
  for (auto _ : state) {
    Record copy = *decoded;
    benchmark::DoNotOptimize(copy);
  }
}

// On a shared machine the fastest of several repetitions is the figure least
// disturbed by other work: run with --benchmark_repetitions=N.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The part before the slash names the payload, so a --benchmark_filter on it selects one group to
// compare. The "min" row summarises repetitions, so it needs a run with more than one.
BENCHMARK_TEMPLATE(BM_CopyRecord, shared::WinSvcNats)->Name("WinSvc150/copy_of_record")->ComputeStatistics("min", fastest);
BENCHMARK_TEMPLATE(BM_CopyRecord, shared::WinWMINats)->Name("WMI/copy_of_record")->ComputeStatistics("min", fastest);
BENCHMARK_TEMPLATE(BM_Decode, shared::WinSvcNats, true)->Name("WinSvc150/ours")->ComputeStatistics("min", fastest);
BENCHMARK_TEMPLATE(BM_Decode, shared::WinSvcNats, false)
    ->Name("WinSvc150/msgpack_cxx")
    ->ComputeStatistics("min", fastest);
BENCHMARK_TEMPLATE(BM_Decode, shared::WinWMINats, true)->Name("WMI/ours")->ComputeStatistics("min", fastest);
BENCHMARK_TEMPLATE(BM_Decode, shared::WinWMINats, false)->Name("WMI/msgpack_cxx")->ComputeStatistics("min", fastest);

}  // namespace

BENCHMARK_MAIN();
