/*
 * Turns server list strings into URLs and compares them as short descriptions, or compares the
 * full error text for lists that are refused. Parsing needs no network: host names are neither
 * looked up nor dialled. One bad entry makes the whole list fail, even when a good one stands
 * before it.
 */
#include "nats/server_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nats::Scheme;

// User and password appear when their flags are set, not when they are non-empty. This keeps
// "u:@h", with an empty password, apart from "tok@h", which has none. The path is shown just for
// websocket URLs.
std::string describe(const nats::ServerUrl& u) {
  std::string s = std::string(nats::schemeName(u.scheme)) + "|" + u.host + "|" + std::to_string(u.port);
  if (u.hasUser) s += "|user=" + u.user;
  if (u.hasPassword) s += "|pass=" + u.password;
  if (u.isWebSocket()) s += "|path=" + u.pathAndQuery;
  return s;
}

TEST(NatsServerList, ParsesEntries) {
  struct Case {
    std::string list;
    std::vector<std::string> servers;
  };
  // Without a port, nats and tls get 4222, ws 80 and wss 443. Blank entries are skipped, and a
  // list with nothing else gives the local default. The scheme ignores case but the host keeps it,
  // and IPv6 hosts lose their brackets. The last @ ends the user information, so in u:p@ss@h the
  // password is p@ss. Percent escapes are decoded: p%3Aw%2F becomes p:w/.
  const std::vector<Case> cases{
      {"", {"nats|127.0.0.1|4222"}},
      {"  ,  ", {"nats|127.0.0.1|4222"}},
      {"natsbox", {"nats|natsbox|4222"}},
      {"natsbox:5222", {"nats|natsbox|5222"}},
      {"nats://a:1, nats://b:2", {"nats|a|1", "nats|b|2"}},
      {" a ,, b ", {"nats|a|4222", "nats|b|4222"}},
      {"NATS://A", {"nats|A|4222"}},
      {"tls://secure.example", {"tls|secure.example|4222"}},
      {"nats://:4333", {"nats|127.0.0.1|4333"}},
      {"nats://host:", {"nats|host|4222"}},
      {"nats://[::1]:4223", {"nats|::1|4223"}},
      {"nats://[::1]", {"nats|::1|4222"}},
      {"ws://w", {"ws|w|80|path=/"}},
      {"wss://w", {"wss|w|443|path=/"}},
      {"ws://w:8080/nats/ws?token=1", {"ws|w|8080|path=/nats/ws?token=1"}},
      {"ws://w?x=1", {"ws|w|80|path=/?x=1"}},
      {"nats://u:p@h", {"nats|h|4222|user=u|pass=p"}},
      {"nats://u:@h", {"nats|h|4222|user=u|pass="}},
      {"nats://tok@h", {"nats|h|4222|user=tok"}},
      {"nats://u%40x:p%3Aw%2F@h", {"nats|h|4222|user=u@x|pass=p:w/"}},
      {"nats://u:p@ss@h", {"nats|h|4222|user=u|pass=p@ss"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto parsed = nats::parseServerList(c.list);
    ASSERT_TRUE(parsed) << parsed.error().message();
    std::vector<std::string> got;
    for (const auto& u : *parsed) got.push_back(describe(u));
    EXPECT_EQ(got, c.servers);
  }
}

TEST(NatsServerList, RefusesBadEntries) {
  struct Case {
    std::string list;
    std::string error;
  };
  const std::vector<Case> cases{
      {"ws://a, nats://b", "mixing of websocket and non websocket URLs is not allowed"},
      {"wss://a,b", "mixing of websocket and non websocket URLs is not allowed"},
      {"http://a", "nats: invalid URL \"http://a\": unsupported scheme \"http\" (expected nats, tls, ws or wss)"},
      {"://a", "nats: invalid URL \"://a\": missing scheme"},
      {"nats://a:port", "nats: invalid URL \"nats://a:port\": invalid port \"port\""},
      {"nats://a:70000", "nats: invalid URL \"nats://a:70000\": invalid port \"70000\""},
      {"nats://a:-1", "nats: invalid URL \"nats://a:-1\": invalid port \"-1\""},
      {"good, nats://a b", "nats: invalid URL \"nats://a b\": invalid character in host"},
      {"nats://[::1", "nats: invalid URL \"nats://[::1\": missing ']' in host"},
      {"nats://::1:4222", "nats: invalid URL \"nats://::1:4222\": IPv6 address must be in brackets"},
      // The quoted entry ends up in the log: passwords and tokens are masked.
      {"nats://u%zz:p@h", "nats: invalid URL \"nats://u%zz:xxxxx@h\": invalid escape in user information"},
      {"nats://agent:s3cret@a:port", "nats: invalid URL \"nats://agent:xxxxx@a:port\": invalid port \"port\""},
      {"nats://t0ken@a b", "nats: invalid URL \"nats://xxxxx@a b\": invalid character in host"},
      {"agent:s3c@ret@a:port", "nats: invalid URL \"agent:xxxxx@a:port\": invalid port \"port\""},
      {"ws://agent:s3cret@w:port/p@th", "nats: invalid URL \"ws://agent:xxxxx@w:port/p@th\": invalid port \"port\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto parsed = nats::parseServerList(c.list);
    // The error may be read only from a failed result, so the test stops here if the list was
    // accepted.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.error);
  }
}

}  // namespace
