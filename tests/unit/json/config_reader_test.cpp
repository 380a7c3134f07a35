/*
 * Checks json::readObjectInto, which copies members of a top-level JSON object into strings and
 * integers that the caller lists as bindings, and equalFoldKey, the comparison behind its key
 * matching. Two kinds of failure are kept apart: a syntax error leaves all the fields alone, while
 * a value of the wrong type skips only its own field and the rest are still filled. A util::Error
 * that tests true means failure, so successful reads are wrapped in ASSERT_FALSE. The final test
 * guards the wording of the errors, not the results.
 */
#include "json/config_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// A configuration-like record with the bindings a caller would list.
struct Record {
  // Non-empty presets make an untouched field distinguishable from one set to "" or 0.
  std::string host = "preset-host";
  std::int64_t port = -7;
  std::string user;
  std::string dbname;
  std::string key;
  std::string sslmode;

  // The bindings point into this Record, so they are valid only while it exists and stays in
  // place.
  std::array<json::FieldBinding, 6> bindings() {
    return {{{"host", &host},
             {"port", &port},
             {"user", &user},
             {"dbname", &dbname},
             {"key", &key},
             {"sslmode", &sslmode}}};
  }
};

// Keeps the bindings array alive in b for the whole call and returns the reader's error unchanged.
util::Error read(Record& r, std::string_view text) {
  const auto b = r.bindings();
  return json::readObjectInto(text, b);
}

TEST(JsonConfigReader, FillsBoundKeysAndIgnoresOthers) {
  Record r;
  ASSERT_FALSE(read(r, " \t\r\n{\"host\":\"db.local\",\"port\":5432,\"user\":\"u\\\"\\u00e9\","
                       "\"timeout\":{\"host\":\"nested\",\"port\":[1,{\"user\":2}]},\"extra\":[true,null,1.5]}\n"));
  EXPECT_EQ(r.host, "db.local");
  EXPECT_EQ(r.port, 5432);
  EXPECT_EQ(r.user, "u\"\u00e9");
  EXPECT_EQ(r.dbname, "");
}

TEST(JsonConfigReader, MatchesKeysRegardlessOfCase) {
  Record r;
  ASSERT_FALSE(read(r, R"({"HOST":"h","DbName":"d","PoRt":1,"\u212Aey":"kelvin","\u017Fslmode":"long-s"})"));
  EXPECT_EQ(r.host, "h");
  EXPECT_EQ(r.dbname, "d");
  EXPECT_EQ(r.port, 1);
  EXPECT_EQ(r.key, "kelvin");
  EXPECT_EQ(r.sslmode, "long-s");

  Record other;  // other non-ASCII letters do not fold to ASCII
  // Besides the accented letter, a key one character short and one a character long show that the
  // whole key has to match.
  ASSERT_FALSE(read(other, "{\"h\xc3\xb3st\":\"x\",\"hos\":\"y\",\"hostt\":\"z\"}"));
  EXPECT_EQ(other.host, "preset-host");
}

TEST(JsonConfigReader, PrefersAnExactKeyOverAFoldedOne) {
  std::string lower, upper;
  const json::FieldBinding bindings[] = {{"name", &lower}, {"Name", &upper}};
  // "name" comes first and would match by folding, yet the value goes to the binding spelled
  // exactly like the key.
  ASSERT_FALSE(json::readObjectInto(R"({"Name":"exact"})", bindings));
  EXPECT_EQ(lower, "");
  EXPECT_EQ(upper, "exact");
  ASSERT_FALSE(json::readObjectInto(R"({"NAME":"folded"})", bindings));
  EXPECT_EQ(lower, "folded");  // first binding in order
  EXPECT_EQ(upper, "exact");
}

TEST(JsonConfigReader, LastOccurrenceWinsAcrossSpellings) {
  Record r;
  ASSERT_FALSE(read(r, R"({"port":1,"port":2,"host":"a","HOST":"b"})"));
  EXPECT_EQ(r.port, 2);
  EXPECT_EQ(r.host, "b");
  // Exact spelling decides which binding a key belongs to, not which occurrence wins. Both
  // spellings lead to host here, so the later one in the text is kept, in either order.
  ASSERT_FALSE(read(r, R"({"HOST":"b","host":"a"})"));
  EXPECT_EQ(r.host, "a");
}

TEST(JsonConfigReader, NullLeavesFieldsUnchanged) {
  Record r;
  ASSERT_FALSE(read(r, R"({"host":null,"port":null})"));
  EXPECT_EQ(r.host, "preset-host");
  EXPECT_EQ(r.port, -7);
  // A null after a value does not clear it: user was already set to "u" and stays so.
  ASSERT_FALSE(read(r, R"({"user":"u","user":null})"));
  EXPECT_EQ(r.user, "u");
  for (const char* text : {"null", "  null\n"}) {
    // A top-level null counts as success and, like a null member, changes nothing.
    Record top;
    ASSERT_FALSE(read(top, text)) << text;
    EXPECT_EQ(top.host, "preset-host");
    EXPECT_EQ(top.port, -7);
  }
}

TEST(JsonConfigReader, AcceptsIntegersWithinInt64) {
  struct Case {
    const char* text;
    std::int64_t port;
  };
  // Both ends of the range are read exactly. One step beyond either end is reported as a wrong
  // type in the next test.
  const Case cases[] = {
      {R"({"port":9223372036854775807})", INT64_MAX},
      {R"({"port":-9223372036854775808})", INT64_MIN},
      {R"({"port":-0})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Record r;
    ASSERT_FALSE(read(r, c.text));
    EXPECT_EQ(r.port, c.port);
  }
}

TEST(JsonConfigReader, ReportsWrongTypesNamingKeyAndType) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The number must be written as an integer: 5432.0 and 1e3 are refused although their values are
  // whole. The message repeats the key as the text spells it, so "PORT" stays in capitals although
  // the binding is "port".
  const Case cases[] = {
      {R"({"port":"5432"})", R"(json: cannot read string into key "port": expected a signed 64-bit integer)"},
      {R"({"port":5432.0})", R"(json: cannot read number into key "port": expected a signed 64-bit integer)"},
      {R"({"port":1e3})", R"(json: cannot read number into key "port": expected a signed 64-bit integer)"},
      {R"({"port":9223372036854775808})",
       R"(json: cannot read number into key "port": expected a signed 64-bit integer)"},
      {R"({"port":-9223372036854775809})",
       R"(json: cannot read number into key "port": expected a signed 64-bit integer)"},
      {R"({"PORT":true})", R"(json: cannot read bool into key "PORT": expected a signed 64-bit integer)"},
      {R"({"port":{"a":1}})", R"(json: cannot read object into key "port": expected a signed 64-bit integer)"},
      {R"({"host":5})", R"(json: cannot read number into key "host": expected a string)"},
      {R"({"host":["a"]})", R"(json: cannot read array into key "host": expected a string)"},
      {R"({"host":false})", R"(json: cannot read bool into key "host": expected a string)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Record r;
    const auto err = read(r, c.text);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
    // A refused value leaves its field as it was, not cleared.
    EXPECT_EQ(r.host, "preset-host");
    EXPECT_EQ(r.port, -7);
  }
}

TEST(JsonConfigReader, KeepsFillingAfterATypeErrorAndReturnsTheFirst) {
  Record r;
  // The first port gives the error that is returned. host and user are still stored, dbname is
  // skipped for its number, and the error of the second port is dropped.
  const auto err = read(r, R"({"port":"x","host":"h","dbname":5,"user":"u","port":"y"})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), R"(json: cannot read string into key "port": expected a signed 64-bit integer)");
  EXPECT_EQ(r.host, "h");
  EXPECT_EQ(r.user, "u");
  EXPECT_EQ(r.dbname, "");
  EXPECT_EQ(r.port, -7);
}

TEST(JsonConfigReader, RefusesTopLevelValuesOtherThanObjects) {
  struct Case {
    const char* text;
    const char* message;
  };
  // These are valid JSON, so the complaint is about the top-level type. The array row shows that
  // objects inside it are not searched for keys.
  const Case cases[] = {
      {R"([{"host":"x"}])", "json: cannot read array into an object"},
      {"5", "json: cannot read number into an object"},
      {R"("host")", "json: cannot read string into an object"},
      {"true", "json: cannot read bool into an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Record r;
    const auto err = read(r, c.text);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(r.host, "preset-host");
  }
}

TEST(JsonConfigReader, PassesSyntaxErrorsThroughAndChangesNothing) {
  struct Case {
    std::string text;
    const char* fragment;  // part of the parser's message
  };
  // Several rows hold a complete host member before the error, such as {"host":"a"} x, and host
  // must still keep its preset. So fields may be written only after the whole text has parsed. A
  // byte-order mark gets its own message at the very start; after a blank it is an ordinary syntax
  // error.
  const Case cases[] = {
      {"", "unexpected end of input"},
      {" \n\t ", "unexpected end of input"},
      {R"({"host":"a","port":)", "unexpected end of input"},
      {R"({"host":"a"} x)", "expected end of input"},
      {R"({"host":"a"}{})", "expected end of input"},
      {R"({"host":"a",})", "syntax error"},
      {R"({"host":'a'})", "syntax error"},
      {"{\"host\":\"a\xff\"}", "UTF-8"},
      {"\xEF\xBB\xBF{\"host\":\"a\"}", "byte-order mark"},
      {" \xEF\xBB\xBF{\"host\":\"a\"}", "syntax error"},
      {R"([{"host":"a"}, tru])", "syntax error"},  // syntax wins over the top-level type
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Record r;
    const auto err = read(r, c.text);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.fragment), std::string::npos) << err.message();
    EXPECT_EQ(r.host, "preset-host");
  }
}

TEST(JsonConfigReader, FoldsKeysByAsciiAndTheTwoSpecialLetters) {
  EXPECT_TRUE(json::equalFoldKey("DBNAME", "dbname"));
  // The Kelvin sign takes three bytes in UTF-8 and the long s two, so keys of different byte
  // length can be equal. Comparing sizes first would break this.
  EXPECT_TRUE(json::equalFoldKey("\u212A", "K"));
  EXPECT_TRUE(json::equalFoldKey("\u017F", "S"));
  EXPECT_TRUE(json::equalFoldKey("\u017F", "\u017F"));
  // Each special letter folds to its own ASCII letter, k and s, so they do not equal each other.
  EXPECT_FALSE(json::equalFoldKey("\u212A", "\u017F"));
  EXPECT_FALSE(json::equalFoldKey("ab", "abc"));
  EXPECT_FALSE(json::equalFoldKey("\xE2\x84", "k"));  // truncated Kelvin sign
  EXPECT_FALSE(json::equalFoldKey("[", "{"));       // not letters: '[' + 0x20 == '{'
  EXPECT_TRUE(json::equalFoldKey("", ""));
}

}  // namespace

// The file holds passwords: no error text may repeat a value from it.
TEST(JsonConfigReader, ErrorsNeverRepeatValuesFromTheFile) {
  // Every text must fail, by syntax or by type, with part of a value near the point of failure. A
  // parser message that quotes its input would show that part, so such quotes must not reach the
  // returned error.
  const char* texts[] = {
      R"({"key":"hunter2"x})",        // syntax error right after a secret
      R"({"key":hunter2})",           // an unquoted secret
      R"({"key":123456789.5})",       // a secret of the wrong type
      R"({"port":98765432109876543210})",
      R"({"key":"abc)",               // cut off inside a secret
      // A secret that itself holds the parser's "; expected " marker, cut by a raw control byte.
      "{\"key\":\"abc'; expected hunter\x01\"}",
      R"({"key":123456789e999})",     // a number too large for a double
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Record r;
    util::Error err = read(r, text);
    ASSERT_TRUE(err);
    // Short pieces are searched for, so a partly quoted value is caught too: "12345" covers both
    // 123456789.5 and 123456789e999. Every piece is checked against every message.
    for (const char* secret : {"hunter", "12345", "98765", "abc"}) {
      EXPECT_EQ(err.message().find(secret), std::string::npos) << err.message();
    }
  }
}
