/*
 * Pins the exact JSON text written for disks, services and WMI values, comparing whole strings so
 * that key order, escaping and number format all count. Disks and services give a string directly,
 * while wmiJson gives a result that may instead hold an error, since some numbers and times have
 * no JSON form.
 */
#include "api/inventory_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace api {
namespace {

using msgpack::Value;

// A missing list and a list with no entries must not be merged: the first is null, the second [].
TEST(InventoryJson, AbsentAndEmptyListsStayDistinct) {
  EXPECT_EQ(disksJson(std::nullopt), "null");
  EXPECT_EQ(disksJson(std::vector<shared::Disk>{}), "[]");
  EXPECT_EQ(servicesJson(std::nullopt), "null");
  EXPECT_EQ(servicesJson(std::vector<shared::WindowsService>{}), "[]");
}

TEST(InventoryJson, DisksAndServicesWriteEveryKeyInDeclarationOrder) {
  EXPECT_EQ(disksJson(std::vector<shared::Disk>(2)),
            R"([{"device":"","fstype":"","total":"","used":"","free":"","percent":0},)"
            R"({"device":"","fstype":"","total":"","used":"","free":"","percent":0}])");
  shared::WindowsService s;
  s.Name = "n";
  s.Description = "a<b & c>d";
  s.PID = 4294967295u;
  s.DelayedAutoStart = true;
  EXPECT_EQ(servicesJson(std::vector<shared::WindowsService>{s}),
            R"([{"name":"n","status":"","display_name":"","binpath":"","description":"a\u003cb \u0026 c\u003ed",)"
            R"("username":"","pid":4294967295,"start_type":"","autodelay":true}])");
}

TEST(InventoryJson, WmiValuesOfEveryKind) {
  // Inserted out of order on purpose: by bytes "B" (0x42) comes before "a" (0x61), and "a" before
  // the longer "ab".
  Value::Map keys;
  keys["b"] = std::int64_t{1};
  keys["a"] = std::int64_t{2};
  keys["B"] = std::int64_t{3};
  keys["ab"] = std::int64_t{4};
  struct Case {
    const char* name;
    Value value;
    const char* json;
  };
  // The doubles sit on both sides of the change to exponent form: 1e20 is written out and 1e21 is
  // not, 0.000001 is written out and 1e-7 is not. Fractions of a second lose their trailing zeros,
  // so 500000000 ns becomes .5, and extension bytes are base64, so 1, 2, 3 become AQID. An
  // extension without data gives null.
  const Case cases[] = {
      {"absent", Value(), "null"},
      {"map keys in byte order", Value(keys), R"({"B":3,"a":2,"ab":4,"b":1})"},
      {"signed", Value(std::int64_t{-5}), "-5"},
      {"unsigned", Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {"double", Value(2.5), "2.5"},
      {"whole double", Value(3.0), "3"},
      {"large double", Value(1e21), "1e+21"},
      {"plain large double", Value(1e20), "100000000000000000000"},
      {"small double", Value(0.000001), "0.000001"},
      {"smaller double", Value(0.0000001), "1e-7"},
      {"negative zero", Value(-0.0), "-0"},
      {"bool", Value(true), "true"},
      {"text", Value(std::string("x\"\\")), R"("x\"\\")"},
      {"list", Value(Value::List{Value(), Value(false), Value(Value::List{})}), "[null,false,[]]"},
      {"epoch", Value(util::TimePoint{0, 0}), R"("1970-01-01T00:00:00Z")"},
      {"half second", Value(util::TimePoint{0, 500000000}), R"("1970-01-01T00:00:00.5Z")"},
      {"extension", Value(msgpack::Extension{5, std::vector<std::uint8_t>{1, 2, 3}, {}}),
       R"({"Tag":5,"Data":"AQID","Value":null})"},
      {"empty extension", Value(msgpack::Extension{5, std::nullopt, {}}), R"({"Tag":5,"Data":null,"Value":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto json = wmiJson(c.value);
    ASSERT_TRUE(json) << json.error().message();
    EXPECT_EQ(*json, c.json);
  }
}

TEST(InventoryJson, WmiFailsOnTheFirstUnencodableNumberOrTime) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value value;
    const char* error;  // nullptr: only that it fails
  };
  // The list holds both -Inf and NaN, and the error names -Inf because it comes first. The time is
  // one second after 9999-12-31T23:59:59Z, the last with a four-digit year.
  const Case cases[] = {
      {Value(std::nan("")), "json: unsupported value: NaN"},
      {Value(inf), "json: unsupported value: +Inf"},
      {Value(Value::List{Value(1.0), Value(-inf), Value(std::nan(""))}), "json: unsupported value: -Inf"},
      {Value(util::TimePoint{253402300800, 0}), nullptr},  // year 10000
  };
  for (const Case& c : cases) {
    auto json = wmiJson(c.value);
    // The result must hold an error before error() is read, so this check is fatal.
    ASSERT_FALSE(json);
    if (c.error != nullptr) {
      EXPECT_EQ(json.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace api
