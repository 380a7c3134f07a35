// Parameter values reaching typed columns as the values they stand for.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "db_test_util.h"

namespace {

using namespace dbtest;
using testsupport::PgServer;

// Values go in through the pool as parameters and are read back as text through the server helper,
// so a wrong conversion in the pool cannot cancel itself out on the way back.
TEST(PoolValuesTest, ParametersReachTypedColumnsAsTheirValues) {
  PgServer pg;
  pg.sql(
      "CREATE TABLE agents (id text PRIMARY KEY, ts timestamptz, d double precision, i bigint, b boolean, "
      "t text, j jsonb); ALTER TABLE agents OWNER TO natsapi; "
      "INSERT INTO agents (id) SELECT 'a' || g FROM generate_series(1, 5) g");
  auto pool = makePool(pg);
  using L = std::numeric_limits<double>;

  struct Case {
    // Seconds and nanoseconds since the epoch, the nanoseconds counting forward even before 1970:
    // {-1, 500000000} is half a second before midnight, 23:59:59.5.
    util::TimePoint ts;
    double d;
    std::int64_t i;
    bool b;
    std::string t;
    std::string j;
    std::string row;  // as read back: id|ts in UTC|d|i|b|t|j
  };
  // The order matters: the n-th case updates row "a" + n, and its expected text starts with that
  // id. The table is filled with a1 to a5, so a sixth case needs a longer series above.
  const Case cases[] = {
      {{1709214307, 123456000}, 1e21, std::numeric_limits<std::int64_t>::max(), true, "caf\xc3\xa9 \xf0\x9f\x98\x80",
       R"({"a": [1, 2.5, null]})",
       "a1|2024-02-29 13:45:07.123456|1e+21|9223372036854775807|t|caf\xc3\xa9 \xf0\x9f\x98\x80|{\"a\": [1, 2.5, null]}"},
      {{0, 0}, 1.5e-7, std::numeric_limits<std::int64_t>::min(), false, " it's \\ raw ", "[]",
       "a2|1970-01-01 00:00:00|1.5e-07|-9223372036854775808|f| it's \\ raw |[]"},
      {{-1, 500000000}, L::quiet_NaN(), 0, true, "", "null", "a3|1969-12-31 23:59:59.5|NaN|0|t||null"},
      {{1709214307, 1000}, L::infinity(), -1, false, "x", R"({"k": "v"})",
       "a4|2024-02-29 13:45:07.000001|Infinity|-1|f|x|{\"k\": \"v\"}"},
      {{253402300799, 0}, -L::infinity(), 42, true, "y", "1.5", "a5|9999-12-31 23:59:59|-Infinity|42|t|y|1.5"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "a" + std::to_string(++n);
    SCOPED_TRACE(id);
    auto r = pool->execute("UPDATE agents SET ts = $1, d = $2, i = $3, b = $4, t = $5, j = $6 WHERE agents.id = $7",
                           {c.ts, c.d, c.i, c.b, c.t, c.j, id});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, 1);
    EXPECT_EQ(pg.sql("SELECT id, ts AT TIME ZONE 'UTC', d, i, b, t, j FROM agents WHERE id = '" + id + "'"), c.row);
  }

  // The server reads the positional forms as the very same doubles.
  for (double d : {0.1 + 0.2, 5e-324, 1.7976931348623157e308, -2.2250738585072014e-308, 1e23}) {
    // The longest text here, -2.2250738585072014e-308, takes 24 characters. Seventeen significant
    // digits are enough to identify any double.
    char exact[40];
    std::snprintf(exact, sizeof exact, "%.17g", d);
    SCOPED_TRACE(exact);
    // One value travels as a double and the other as text; the server compares them and returns a
    // row only if they are equal.
    auto r = pool->execute("SELECT 1 WHERE $1::float8 = $2::float8", {d, std::string(exact)});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, 1);
  }

  // An update that matches no row is a success with count 0, not an error.
  auto none = pool->execute("UPDATE agents SET i = $1 WHERE agents.id = $2", {std::int64_t{1}, std::string("zz")});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0);
}

}  // namespace
