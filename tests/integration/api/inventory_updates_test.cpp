// Disk lists, service lists and WMI detail, from the NATS message to the row,
// checked byte for byte in text columns and as values in jsonb columns.

#include <gtest/gtest.h>

#include <cmath>

#include "payload.h"
#include "service_harness.h"

namespace e2e {
namespace {

// Text in place of jsonb for the inventory columns: jsonb would reorder keys and normalise spacing
// and escapes, while text keeps the exact bytes that the tests compare.
constexpr const char* kTextSchema =
    "CREATE TABLE agents_agent (id bigserial PRIMARY KEY, agent_id varchar(200) UNIQUE, "
    "version text, last_seen timestamptz, public_ip text, hostname text, operating_system text, plat text, "
    "total_ram double precision, boot_time bigint, needs_reboot boolean, logged_in_username text, "
    "last_logged_in_user text, goarch text, disks text, services text, wmi_detail text)";

// One disk as a six-entry map. MessagePack states the count up front and has no end mark, so the
// number must match the pairs that follow, or the rest of the payload is read wrongly.
void packDisk(Packer& p, const char* device, std::int64_t percent) {
  p.pack_map(6);
  p.pack("device"), p.pack(device);
  p.pack("fstype"), p.pack("NTFS");
  p.pack("total"), p.pack("476.3 GB");
  p.pack("used"), p.pack("201.9 GB");
  p.pack("free"), p.pack("274.4 GB");
  p.pack("percent"), p.pack_int64(percent);
}

// One service and one table serve the whole suite. Each test reports for agents of its own (d1 to
// d3, s1, w1 and w2, or w3), so the order of the tests does not matter.
class InventoryText : public SharedServiceTest {
 protected:
  static void SetUpTestSuite() {
    ServiceOptions options;
    options.schema = kTextSchema;
    options.agents = {"d1", "d2", "d3", "s1", "w1", "w2", "w3"};
    startShared(options);
  }
  static void TearDownTestSuite() { stopShared(); }
  // Waits for the expected text and returns what the wait gave; callers compare it again, so that
  // a mismatch is printed with the value found.
  static std::string column(const std::string& column, const std::string& agent, const std::string& expected) {
    return h().waitForSql("SELECT " + column + " FROM agents_agent WHERE agent_id = '" + agent + "'", expected);
  }
};

TEST_F(InventoryText, DiskListsAreStoredAsCompactJsonAndAbsentListsAsNull) {
  send("agent-disks", MapPayload()
                          .text("agent_id", "d1")
                          .with("disks",
                                [](Packer& p) {
                                  p.pack_array(2);
                                  packDisk(p, "C:", 42);
                                  // An entry with no keys still becomes a full object, with empty
                                  // strings and 0 for the fields.
                                  p.pack_map(0);
                                })
                          .build());
  const std::string expected =
      R"([{"device":"C:","fstype":"NTFS","total":"476.3 GB","used":"201.9 GB","free":"274.4 GB","percent":42},)"
      R"({"device":"","fstype":"","total":"","used":"","free":"","percent":0}])";
  EXPECT_EQ(column("disks", "d1", expected), expected);

  // A missing key is stored as null and an empty array as [], so the two stay apart.
  send("agent-disks", MapPayload().text("agent_id", "d2").build());
  EXPECT_EQ(column("disks", "d2", "null"), "null");
  send("agent-disks", MapPayload().text("agent_id", "d3").with("disks", [](Packer& p) { p.pack_array(0); }).build());
  EXPECT_EQ(column("disks", "d3", "[]"), "[]");
}

TEST_F(InventoryText, ServiceListsKeepTheirKeyOrderAndEscapes) {
  send("agent-winsvc", MapPayload()
                           .text("agent_id", "s1")
                           .with("services",
                                 [](Packer& p) {
                                   p.pack_array(1);
                                   // Packed in the order the JSON is expected to have; it is not
                                   // alphabetical, so sorted output would fail.
                                   p.pack_map(9);
                                   p.pack("name"), p.pack("Spooler");
                                   p.pack("status"), p.pack("running");
                                   p.pack("display_name"), p.pack("Print \"Spooler\"");
                                   p.pack("binpath"), p.pack("C:\\Windows\\spoolsv.exe");
                                   p.pack("description"), p.pack("a<b & c>d\n\f\xff");
                                   p.pack("username"), p.pack("LocalSystem");
                                   // The largest unsigned 32-bit value; read as signed it would
                                   // come out as -1.
                                   p.pack("pid"), p.pack_uint32(4294967295u);
                                   p.pack("start_type"), p.pack("Automatic");
                                   p.pack("autodelay"), p.pack(true);
                                 })
                           .build());
  const std::string expected =
      R"([{"name":"Spooler","status":"running","display_name":"Print \"Spooler\"",)"
      R"("binpath":"C:\\Windows\\spoolsv.exe","description":"a\u003cb \u0026 c\u003ed\n\u000c\ufffd",)"
      R"("username":"LocalSystem","pid":4294967295,"start_type":"Automatic","autodelay":true}])";
  EXPECT_EQ(column("services", "s1", expected), expected);
}

TEST_F(InventoryText, WmiDetailSortsMapKeysAndWritesNumbersTimesAndExtensions) {
  send("agent-wmi", MapPayload()
                        .text("agent_id", "w1")
                        .with("wmi",
                              [](Packer& p) {
                                // Packed as b, a, B, ab, t, x and expected in byte order: B (0x42)
                                // comes before a (0x61), and a before ab because a prefix sorts
                                // first.
                                p.pack_map(6);
                                // The same number in a wide signed and a narrow unsigned encoding;
                                // both must print as 5.
                                p.pack("b"), p.pack_int64(5);
                                p.pack("a"), p.pack_uint8(5);
                                p.pack("B"), p.pack_double(1e21);
                                p.pack("ab"), p.pack_array(3);
                                // A small value takes exponent form without padding (1e-7), a
                                // whole double loses its fraction (3), and nil becomes null.
                                p.pack_double(0.0000001), p.pack_double(3.0), p.pack_nil();
                                // Extension type -1 is MessagePack's timestamp; a four-byte body
                                // holds seconds since 1970, so zeros give the epoch.
                                p.pack("t"), p.pack_ext(4, -1);
                                p.pack_ext_body("\x00\x00\x00\x00", 4);
                                // An application's own extension type is written as its tag and
                                // base64 body: bytes 1, 2, 3 become AQID.
                                p.pack("x"), p.pack_ext(3, 5);
                                p.pack_ext_body("\x01\x02\x03", 3);
                              })
                        .build());
  const std::string expected =
      R"({"B":1e+21,"a":5,"ab":[1e-7,3,null],"b":5,"t":"1970-01-01T00:00:00Z","x":{"Tag":5,"Data":"AQID","Value":null}})";
  EXPECT_EQ(column("wmi_detail", "w1", expected), expected);

  send("agent-wmi", MapPayload().text("agent_id", "w2").build());
  EXPECT_EQ(column("wmi_detail", "w2", "null"), "null");
}

TEST_F(InventoryText, UnencodableWmiIsLoggedAndLeavesTheColumnAlone) {
  // A known value, so that an untouched column can be told from one overwritten with null.
  h().pg().sql("UPDATE agents_agent SET wmi_detail = 'kept' WHERE agent_id = 'w3'");
  send("agent-wmi", MapPayload()
                        .text("agent_id", "w3")
                        .with("wmi",
                              [](Packer& p) {
                                p.pack_map(1);
                                // JSON has no form for NaN, so this report decodes but cannot be
                                // encoded.
                                p.pack("v"), p.pack_double(std::nan(""));
                              })
                        .build());
  ASSERT_TRUE(h().waitForLog("level=error msg=\"json: unsupported value: NaN\""));
  // A later report for the same agent proves the failed one was handled first.
  send("agent-publicip", MapPayload().text("agent_id", "w3").text("public_ip", "after").build());
  EXPECT_EQ(column("public_ip", "w3", "after"), "after");
  EXPECT_EQ(h().pg().sql("SELECT wmi_detail FROM agents_agent WHERE agent_id = 'w3'"), "kept");
}

// The schema a real deployment has: jsonb columns accept the text as JSON.
TEST(InventoryJsonb, InventoriesLandInJsonbColumns) {
  ServiceOptions options;
  options.agents = {"j1"};
  ServiceHarness h(options);
  h.startService();
  h.publisher().publish("agents", "agent-disks",
                        MapPayload()
                            .text("agent_id", "j1")
                            .with("disks",
                                  [](Packer& p) {
                                    p.pack_array(1);
                                    packDisk(p, "C:", 7);
                                  })
                            .build());
  h.publisher().publish("agents", "agent-wmi",
                        MapPayload()
                            .text("agent_id", "j1")
                            .with("wmi",
                                  [](Packer& p) {
                                    p.pack_map(1);
                                    p.pack("cpu"), p.pack("<Intel>");
                                  })
                            .build());
  h.publisher().flush();
  // The ->> operator returns text with JSON escapes resolved, so the angle brackets come back as
  // sent however the service escaped them.
  EXPECT_EQ(h.waitForSql("SELECT disks->0->>'device', disks->0->>'percent', wmi_detail->>'cpu' FROM agents_agent "
                         "WHERE agent_id = 'j1'",
                         "C:|7|<Intel>"),
            "C:|7|<Intel>");
}

}  // namespace
}  // namespace e2e
