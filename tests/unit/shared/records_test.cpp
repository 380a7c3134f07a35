/*
 * Checks that msgpack payloads decode into the agent record structs by key when a record arrives
 * as a map and by position when it arrives as an array. Payload stores each value already encoded
 * and emits the same bytes in both forms, and expectBothForms decodes the two and compares each
 * with one expected record. Other tests cover arrays that are too long or too short, the encodings
 * a disk list may take, and the order in which fieldsOf yields members. The tests share no state,
 * as each builds its own payloads.
 */
#include "shared/records.h"

#include <gtest/gtest.h>

#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <msgpack.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "api/decode_agent_record.h"

namespace shared {
namespace {

// Encodes key/value pairs both as a map and as an array of the values, with
// msgpack-cxx as an independent encoder.
class Payload {
 public:
  // The C++ type of the value picks its wire type: 25 is packed as an integer, 15.9 as a double
  // and a literal as a string.
  template <typename T>
  Payload& add(const std::string& key, const T& value) {
    keys_.push_back(key);
    msgpack::sbuffer b;
    msgpack::pack(b, value);
    values_.emplace_back(b.data(), b.size());
    return *this;
  }
  // The bytes must be exactly one complete msgpack object, because the headers written later count
  // entries, not bytes.
  Payload& addEncoded(const std::string& key, std::string encoded) {
    keys_.push_back(key);
    values_.push_back(std::move(encoded));
    return *this;
  }
  std::string asMap() const {
    msgpack::sbuffer b;
    msgpack::packer<msgpack::sbuffer> pk(b);
    pk.pack_map(static_cast<std::uint32_t>(keys_.size()));
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      pk.pack(keys_[k]);
      // Written raw, since the value is already encoded; packing it again would wrap it in a
      // string.
      b.write(values_[k].data(), values_[k].size());
    }
    return std::string(b.data(), b.size());
  }
  std::string asArray() const {
    msgpack::sbuffer b;
    msgpack::packer<msgpack::sbuffer> pk(b);
    pk.pack_array(static_cast<std::uint32_t>(values_.size()));
    for (const auto& v : values_) b.write(v.data(), v.size());
    return std::string(b.data(), b.size());
  }

 private:
  // Parallel to values_: each add appends to both, so index k names one pair.
  std::vector<std::string> keys_;
  std::vector<std::string> values_;
};

// The map form must fill every field by its wire key, and the array form (the
// same values listed in the order given) must fill the same fields: so the
// pairs below, written in declaration order, pin both keys and order.
template <typename Record>
void expectBothForms(const Payload& p, const Record& want) {
  auto fromMap = api::decodeAgentRecord<Record>(p.asMap());
  // Guards the dereference below. A failure returns from this helper only, so the array form is
  // skipped but the calling test goes on.
  ASSERT_TRUE(fromMap);
  EXPECT_EQ(*fromMap, want);
  auto fromArray = api::decodeAgentRecord<Record>(p.asArray());
  ASSERT_TRUE(fromArray);
  EXPECT_EQ(*fromArray, want);
}

std::string packed(const auto& value) {
  msgpack::sbuffer b;
  msgpack::pack(b, value);
  return std::string(b.data(), b.size());
}

TEST(RecordsTest, StatusRecordsUseTheirWireKeysInOrder) {
  expectBothForms(Payload().add("agent_id", "a1").add("version", "2.4.1"), CheckInNats{"a1", "2.4.1"});
  expectBothForms(Payload().add("agent_id", "a1").add("public_ip", "203.0.113.9"),
                  PublicIPNats{"a1", "203.0.113.9"});
  expectBothForms(Payload()
                      .add("agent_id", "a1")
                      .add("logged_in_username", "ann")
                      .add("hostname", "desk-7")
                      .add("operating_system", "Windows 10 Pro")
                      .add("plat", "windows")
                      .add("total_ram", 15.9)
                      .add("boot_time", std::int64_t{1700000000})
                      .add("needs_reboot", true)
                      .add("goarch", "amd64"),
                  AgentInfoNats{"a1", "ann", "desk-7", "Windows 10 Pro", "windows", 15.9, 1700000000, true, "amd64"});
}

TEST(RecordsTest, InventoryRecordsUseTheirWireKeysInOrder) {
  // Encoded as a map once and reused, so the array form of the outer record still contains a map
  // for the disk.
  const std::string disk = Payload()
                               .add("device", "C:")
                               .add("fstype", "NTFS")
                               .add("total", "476.9 GB")
                               .add("used", "120.2 GB")
                               .add("free", "356.7 GB")
                               .add("percent", 25)
                               .asMap();
  const Disk wantDisk{"C:", "NTFS", "476.9 GB", "120.2 GB", "356.7 GB", 25};
  // 0x91 is the header of a one-element array, so the single disk map must follow it directly.
  expectBothForms(Payload().add("agent_id", "a1").addEncoded("disks", "\x91" + disk),
                  WinDisksNats{"a1", std::vector<Disk>{wantDisk}});

  // Held by value because add returns a reference to the temporary, which is gone after this
  // statement.
  const Payload svc = Payload()
                          .add("name", "Spooler")
                          .add("status", "running")
                          .add("display_name", "Print Spooler")
                          .add("binpath", "C:\\Windows\\System32\\spoolsv.exe")
                          .add("description", "Queues print jobs")
                          .add("username", "LocalSystem")
                          .add("pid", 4294967295U)
                          .add("start_type", "Automatic")
                          .add("autodelay", true);
  const WindowsService wantSvc{"Spooler",     "running",     "Print Spooler", "C:\\Windows\\System32\\spoolsv.exe",
                               "Queues print jobs", "LocalSystem", 4294967295U,    "Automatic",
                               true};
  // 0x92 announces two elements: the same service first as a map, then as an array. Both must
  // decode to wantSvc, so one list may mix the forms. The pid is the largest 32-bit unsigned
  // value, which a signed 32-bit field could not hold.
  expectBothForms(Payload().add("agent_id", "a1").addEncoded("services", "\x92" + svc.asMap() + svc.asArray()),
                  WinSvcNats{"a1", std::vector<WindowsService>{wantSvc, wantSvc}});

  using msgpack::Value;
  // The nested map has no fixed record type; it is expected as a generic Value in which the packed
  // 8 comes back as a 64-bit signed integer.
  expectBothForms(Payload().add("agent_id", "a1").addEncoded("wmi", Payload().add("cpu", "x86").add("cores", 8).asMap()),
                  WinWMINats{"a1", Value(Value::Map{{"cpu", Value(std::string("x86"))},
                                                    {"cores", Value(std::int64_t{8})}})});
}

TEST(RecordsTest, CheckInArrayFormLengths) {
  // Surplus trailing elements are ignored, while missing ones leave their fields at the default,
  // here an empty version.
  EXPECT_EQ(api::decodeAgentRecord<CheckInNats>(packed(std::vector<std::string>{"a", "v", "extra"})),
            (CheckInNats{"a", "v"}));
  EXPECT_EQ(api::decodeAgentRecord<CheckInNats>(packed(std::vector<std::string>{"a"})), (CheckInNats{"a", ""}));
}

TEST(RecordsTest, DiskListAbsentEmptyOrFromMap) {
  using Disks = std::optional<std::vector<Disk>>;
  // Only Device is set, matching a disk map that carries that key alone; the other fields must
  // keep their defaults.
  Disk d;
  d.Device = "D:";
  const std::string disk = Payload().add("device", "D:").asMap();
  // The outer optional tells whether the record decodes at all, the inner one whether a list is
  // present. Disks() thus means success without a list, and std::nullopt means failure. The header
  // 0x81 opens a one-pair map: with a disk as both key and value, the two become two list
  // elements, key first. With the one-character string k as key, which is no disk, the whole
  // record is rejected.
  const std::vector<std::tuple<const char*, std::string, std::optional<Disks>>> cases = {
      {"missing", Payload().add("agent_id", "a").asMap(), Disks()},
      {"nil", Payload().add("agent_id", "a").addEncoded("disks", "\xc0").asMap(), Disks()},
      {"empty array", Payload().add("agent_id", "a").addEncoded("disks", "\x90").asMap(), Disks(std::vector<Disk>{})},
      {"map of disk to disk", Payload().add("agent_id", "a").addEncoded("disks", "\x81" + disk + disk).asMap(),
       Disks(std::vector<Disk>{d, d})},
      {"map with a text key", Payload().add("agent_id", "a").addEncoded("disks", "\x81\xa1k" + disk).asMap(),
       std::nullopt},
  };
  for (const auto& [name, payload, want] : cases) {
    SCOPED_TRACE(name);
    auto r = api::decodeAgentRecord<WinDisksNats>(payload);
    // Past this line r and want are both set or both empty, so testing r also covers *want.
    ASSERT_EQ(r.has_value(), want.has_value());
    if (r) {
      EXPECT_EQ(r->Agentid, "a");
      EXPECT_EQ(r->Disks, *want);
    }
  }
}

// Members are laid out in declaration order, so the addresses that fieldsOf
// yields rise only if the layout lists the fields in that order.
template <typename Record>
void expectDeclarationOrder(std::size_t fields) {
  const Record r{};
  // The tuple has to hold references into r; with copies, the addresses would lie inside tied and
  // the last check would fail.
  const auto tied = fieldsOf(r);
  EXPECT_EQ(std::tuple_size_v<decltype(tied)>, fields);
  std::vector<const void*> addresses;
  // The comma fold runs left to right, so addresses keeps the order of the tuple.
  std::apply([&](const auto&... f) { (addresses.push_back(&f), ...); }, tied);
  EXPECT_TRUE(std::is_sorted(addresses.begin(), addresses.end(), std::less<>()));
  // Sorted addresses alone would not show that the list starts at the first member; this ties it
  // to the start of the record.
  EXPECT_EQ(addresses.front(), static_cast<const void*>(&r));
}

TEST(RecordsTest, FieldsOfFollowsDeclarationOrder) {
  expectDeclarationOrder<CheckInNats>(2);
  expectDeclarationOrder<PublicIPNats>(2);
  expectDeclarationOrder<AgentInfoNats>(9);
  expectDeclarationOrder<Disk>(6);
  expectDeclarationOrder<WinDisksNats>(2);
  expectDeclarationOrder<WindowsService>(9);
  expectDeclarationOrder<WinSvcNats>(2);
  expectDeclarationOrder<WinWMINats>(2);
}

}  // namespace
}  // namespace shared
