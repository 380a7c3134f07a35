/*
 * Runs literal NATS bytes through the parser and compares what comes out as plain strings, one per
 * item. Bytes go in through feed(), drain() calls next() until it gives nothing more, and render()
 * turns an item into text that shows its fields. The two parse helpers differ in how they cut the
 * input, and add FAILED at the end when the parser has given up. Tests for limits and failure
 * drive a parser directly instead, because they look at its state between feeds.
 */
#include "nats/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nats::Item;
using nats::Parser;

// A compact rendering of items, so that whole streams compare in one line.
std::string render(const Item& item) {
  switch (item.kind) {
    case Item::Kind::Info: return "INFO " + item.text;
    case Item::Kind::Ping: return "PING";
    case Item::Kind::Pong: return "PONG";
    case Item::Kind::Ok: return "OK";
    case Item::Kind::Err: return "ERR[" + item.text + "]";
    case Item::Kind::Msg:
      return "MSG " + item.message.subject + " " + std::to_string(item.sid) + " [" + item.message.reply + "] [" +
             item.message.headers + "] [" + item.message.payload + "]" + (item.badHeaders ? " badheaders" : "");
  }
  return "?";
}

// An empty result has two meanings: the parser needs more bytes, or it has failed. Callers tell
// them apart with failed().
std::vector<std::string> drain(Parser& p) {
  std::vector<std::string> out;
  while (auto item = p.next()) out.push_back(render(*item));
  return out;
}

std::vector<std::string> parseWhole(const std::string& bytes) {
  Parser p;
  p.feed(bytes);
  auto out = drain(p);
  if (p.failed()) out.push_back("FAILED");
  return out;
}

// Draining after each single byte makes the parser carry a half-read line or body from one feed to
// the next. The view passed in covers just the loop's own char, which is gone in the next round.
std::vector<std::string> parseByteByByte(const std::string& bytes) {
  Parser p;
  std::vector<std::string> out;
  for (char c : bytes) {
    p.feed(std::string_view(&c, 1));
    for (auto& s : drain(p)) out.push_back(std::move(s));
  }
  if (p.failed()) out.push_back("FAILED");
  return out;
}

TEST(NatsParser, EveryVerbWholeAndSplitAtEveryByte) {
  const std::string hdr = "NATS/1.0\r\nK: v\r\n\r\n";  // 18 bytes
  // HMSG gives the header size and then the total: 18 21 leaves 21 - 18 = 3 payload bytes, abc,
  // and 18 18 leaves none. The lower-case msg line declares 7 bytes, a CR LF b CR LF c, so the
  // size ends a body and not the first line end in it.
  const std::string stream =
      "INFO {\"server_id\":\"a b\",\"max_payload\":1048576}\r\n"
      "MSG agent1 1 agent-hello 5\r\nhello\r\n"
      "MSG x 12 0\r\n\r\n"
      "msg\tsubj\t 3  7\r\na\r\nb\r\nc\r\n"
      "HMSG h 2 reply 18 21\r\n" + hdr + "abc\r\n"
      "HMSG h 2 18 18\r\n" + hdr + "\r\n"
      "PING\r\nPONG\r\n+OK\r\nping\r\n"
      "-ERR 'Permissions Violation for Subscription to \"*\"'\r\n";
  // Verbs match in either case, and runs of spaces or tabs separate arguments. The error text
  // keeps the space that followed -ERR, along with its quotes.
  const std::vector<std::string> expected{
      "INFO {\"server_id\":\"a b\",\"max_payload\":1048576}",
      "MSG agent1 1 [agent-hello] [] [hello]",
      "MSG x 12 [] [] []",
      "MSG subj 3 [] [] [a\r\nb\r\nc]",
      "MSG h 2 [reply] [" + hdr + "] [abc]",
      "MSG h 2 [] [" + hdr + "] []",
      "PING",
      "PONG",
      "OK",
      "PING",
      "ERR[ 'Permissions Violation for Subscription to \"*\"']",
  };
  EXPECT_EQ(parseWhole(stream), expected);
  EXPECT_EQ(parseByteByByte(stream), expected);
}

TEST(NatsParser, UndecodableHeadersStillDeliverTheMessage) {
  const std::string hdr = "NATS/1.0\r\nno colon here\r\n\r\n";
  // The sizes come to 27 and 29, so the payload is the two bytes pl. The PING behind it shows that
  // a bad header block does not put the parser out of step.
  const std::string stream = "HMSG s 1 " + std::to_string(hdr.size()) + " " + std::to_string(hdr.size() + 2) +
                             "\r\n" + hdr + "pl\r\nPING\r\n";
  EXPECT_EQ(parseWhole(stream),
            (std::vector<std::string>{"MSG s 1 [] [" + hdr + "] [pl] badheaders", "PING"}));
}

TEST(NatsParser, HeaderBlockForms) {
  struct Case {
    std::string block;
    bool ok;
  };
  // The version must be followed by a line end or by a space and a status, and the block must end
  // exactly at its blank line. A line that starts with a space continues the one before, so it
  // needs no colon. A key may be neither empty nor contain a space.
  const std::vector<Case> cases{
      {"NATS/1.0\r\n\r\n", true},
      {"NATS/1.0 503\r\n\r\n", true},
      {"NATS/1.0 408 Request Timeout\r\nK: v\r\n\r\n", true},
      {"NATS/1.0\r\nK: v\r\nOther-Key:v2\r\n\r\n", true},
      {"NATS/1.0\r\nK: v\r\n  continued\r\n\r\n", true},
      {"NATS/2.0\r\n\r\n", false},
      {"NATS/1.0X\r\n\r\n", false},
      {"NATS/1.0\r\nK: v\r\n", false},
      {"NATS/1.0\r\nnocolon\r\n\r\n", false},
      {"NATS/1.0\r\n: empty key\r\n\r\n", false},
      {"NATS/1.0\r\nbad key: v\r\n\r\n", false},
      {"NATS/1.0\r\n\r\ntrailing", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(nats::headersDecode(c.block), c.ok);
  }
}

TEST(NatsParser, MalformedInputFailsAndStaysFailed) {
  // Some cases are less plain: "MSG a 1 r 2 3" has one argument too many, abc is followed by XY
  // where the line end is due, "HMSG a 1 6 5" has headers larger than the total, and the last size
  // does not fit in 64 bits.
  const std::vector<std::string> garbage{
      "HELLO\r\n",
      "\r\n",
      "MSG a\r\n",
      "MSG a 1\r\n",
      "MSG a x 3\r\nabc\r\n",
      "MSG a 1 -3\r\n",
      "MSG a 1 r 2 3\r\n",
      "MSG a 1 3\r\nabcXY",
      "HMSG a 1 5\r\n",
      "HMSG a 1 6 5\r\n",
      "PING extra\r\n",
      "PONGS\r\n",
      "MSG a 1 99999999999999999999999\r\n",
  };
  for (const auto& bytes : garbage) {
    SCOPED_TRACE(bytes);
    Parser p;
    p.feed(bytes);
    EXPECT_TRUE(drain(p).empty());
    EXPECT_TRUE(p.failed());
    EXPECT_EQ(p.error().message().rfind("nats: protocol error: ", 0), 0u) << p.error().message();
    // A valid line after the failure must yield nothing, since the parser can no longer tell where
    // a message starts.
    p.feed("PING\r\n");
    EXPECT_TRUE(drain(p).empty());
    EXPECT_TRUE(p.failed());
  }
}

TEST(NatsParser, DeclaredSizeAboveTheMaximumPayloadFails) {
  Parser p;
  p.setMaxPayload(10);
  // The maximum is inclusive: 10 bytes pass and 11 are refused.
  p.feed("MSG a 1 10\r\n0123456789\r\n");
  EXPECT_EQ(drain(p).size(), 1u);
  // Refused from the control line alone, before any of the body arrives.
  p.feed("MSG a 1 11\r\n");
  EXPECT_TRUE(drain(p).empty());
  EXPECT_TRUE(p.failed());

  Parser headers;
  headers.setMaxPayload(10);
  // The total of 11 is what counts against the limit, although the payload alone would be 11 - 4 =
  // 7.
  headers.feed("HMSG a 1 4 11\r\n");
  EXPECT_TRUE(drain(headers).empty());
  EXPECT_TRUE(headers.failed());
}

TEST(NatsParser, ControlLineLimits) {
  nats::ParserLimits limits;
  limits.maxControlLine = 64;
  limits.maxInfoLine = 4096;

  // An endless line is refused once it passes the limit, without waiting for its end.
  Parser endless(limits);
  endless.feed("MSG " + std::string(60, 'a'));  // exactly the limit
  EXPECT_TRUE(drain(endless).empty());
  EXPECT_FALSE(endless.failed());
  endless.feed("a");
  EXPECT_TRUE(drain(endless).empty());
  EXPECT_TRUE(endless.failed());

  // INFO may be longer, up to its own limit.
  Parser info(limits);
  const std::string json = "{\"connect_urls\":[\"" + std::string(3000, 'h') + "\"]}";
  info.feed("INFO " + json + "\r\n");
  EXPECT_EQ(drain(info), std::vector<std::string>{"INFO " + json});
  // Five bytes of verb and space plus 4100 make 4105, over 4096, and no line end has come yet.
  info.feed("INFO " + std::string(4100, 'x'));
  EXPECT_TRUE(drain(info).empty());
  EXPECT_TRUE(info.failed());

  // A complete line over the limit fails too.
  Parser whole(limits);
  whole.feed("-ERR " + std::string(100, 'e') + "\r\n");
  EXPECT_TRUE(drain(whole).empty());
  EXPECT_TRUE(whole.failed());
}

TEST(NatsParser, LargeBodyAcrossManyFeeds) {
  Parser p;
  const std::string body(300000, 'z');
  const std::string bytes = "MSG big 1 " + std::to_string(body.size()) + "\r\n" + body + "\r\nPONG\r\n";
  std::vector<std::string> out;
  // The stream is 300026 bytes, so it takes 43 feeds. The last one holds 6026 bytes, with the end
  // of the body and the PONG together; substr() shortens it by itself.
  for (std::size_t i = 0; i < bytes.size(); i += 7000) {
    p.feed(std::string_view(bytes).substr(i, 7000));
    for (auto& s : drain(p)) out.push_back(std::move(s));
  }
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "MSG big 1 [] [] [" + body + "]");
  EXPECT_EQ(out[1], "PONG");
  // Nothing may be left over once the last item is out.
  EXPECT_TRUE(p.pending().empty());
}

}  // namespace
