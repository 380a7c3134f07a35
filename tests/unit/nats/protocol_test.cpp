/*
 * Checks the texts that pass between client and server while a link is set up, without opening a
 * connection. For the connect object, a parsed URL and the settings are merged by
 * connectFieldsFor() and written out by connectJson(). Error lines are first normalised, and the
 * result of that is what gets classified. Server information goes the other way, from JSON into
 * fields.
 */
#include "nats/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nats/handshake.h"
#include "nats/server_url.h"

namespace {

// The text must be a valid URL. ASSERT_TRUE cannot be used in a function that returns a value, so
// a failed check is recorded and the function goes on.
nats::ServerUrl url(const std::string& text) {
  auto u = nats::parseServerUrl(text);
  EXPECT_TRUE(u) << u.error().message();
  return *u;
}

TEST(NatsConnectObject, ByteForByte) {
  // One settings object serves all cases: the loop overwrites user, password and tlsRequired,
  // while the name stays and shows quotes being escaped.
  nats::HandshakeSettings settings;
  settings.name = "Svc \"one\"";
  settings.user = "agent";
  settings.password = "pw\\1";
  struct Case {
    std::string server;
    std::string user;
    std::string password;
    bool tlsRequired;
    bool headers;
    std::string json;
  };
  // The whole JSON text is compared, so the order of the fields matters. This part is the same in
  // each case and sits between name and headers.
  const std::string tail = R"("lang":"cpp","version":"1.0.0","protocol":1,"echo":true,)";
  // The password is pw\1 in memory and gains a second backslash in JSON. In the token case %22 is
  // first decoded to a quote, which is then escaped again for JSON. no_responders follows the
  // headers flag.
  const std::vector<Case> cases{
      {"nats://h", "agent", "pw\\1", false, true,
       R"({"verbose":false,"pedantic":false,"user":"agent","pass":"pw\\1","tls_required":false,"name":"Svc \"one\"",)" +
           tail + R"("headers":true,"no_responders":true})"},
      // An empty password is left out, the user stays.
      {"nats://h", "agent", "", false, false,
       R"({"verbose":false,"pedantic":false,"user":"agent","tls_required":false,"name":"Svc \"one\"",)" + tail +
           R"("headers":false,"no_responders":false})"},
      // No credentials at all.
      {"nats://h", "", "", true, true,
       R"({"verbose":false,"pedantic":false,"tls_required":true,"name":"Svc \"one\"",)" + tail +
           R"("headers":true,"no_responders":true})"},
      // The URL's user information replaces the configured credentials.
      {"nats://u:p@h", "agent", "pw", false, true,
       R"({"verbose":false,"pedantic":false,"user":"u","pass":"p","tls_required":false,"name":"Svc \"one\"",)" + tail +
           R"("headers":true,"no_responders":true})"},
      // A user without password is a token, in place of user and pass.
      {"nats://s3cr%22t@h", "agent", "pw", false, true,
       R"({"verbose":false,"pedantic":false,"auth_token":"s3cr\"t","tls_required":false,"name":"Svc \"one\"",)" + tail +
           R"("headers":true,"no_responders":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    settings.user = c.user;
    settings.password = c.password;
    settings.tlsRequired = c.tlsRequired;
    EXPECT_EQ(nats::connectJson(nats::connectFieldsFor(url(c.server), settings, c.headers)), c.json);
  }
}

TEST(NatsConnectObject, ControlCharactersAreEscaped) {
  nats::ConnectFields f;
  f.name = std::string("a\x01\n\t", 4);
  const std::string json = nats::connectJson(f);
  EXPECT_NE(json.find(R"("name":"a\u0001\n\t")"), std::string::npos) << json;
}

TEST(NatsServerErrors, NormalisedAndClassified) {
  using K = nats::ServerErrorKind;
  struct Case {
    std::string line;
    std::string text;
    K kind;
  };
  // Case does not matter for the kind but is kept in the text. "Maximum Connections Exceeded" must
  // match in full, so one more word makes it Other, whereas a permissions error is recognised with
  // its subject behind it. Outer single quotes go even when doubled, inner double quotes stay. The
  // last line has no -ERR, which is the form in which the parser delivers an error's text.
  const std::vector<Case> cases{
      {"-ERR 'Authorization Violation'", "Authorization Violation", K::AuthorizationViolation},
      {"-ERR   'authorization violation'  ", "authorization violation", K::AuthorizationViolation},
      {"-ERR 'User Authentication Expired'", "User Authentication Expired", K::AuthenticationExpired},
      {"-ERR 'User Authentication Revoked'", "User Authentication Revoked", K::AuthenticationRevoked},
      {"-ERR 'Account Authentication Expired'", "Account Authentication Expired", K::AccountAuthenticationExpired},
      {"-ERR 'Stale Connection'", "Stale Connection", K::StaleConnection},
      {"-ERR 'Maximum Connections Exceeded'", "Maximum Connections Exceeded", K::MaxConnections},
      {"-ERR 'Maximum Connections Exceeded Now'", "Maximum Connections Exceeded Now", K::Other},
      {"-ERR 'Permissions Violation for Subscription to \"*\"'", "Permissions Violation for Subscription to \"*\"",
       K::PermissionsViolation},
      {"-ERR 'Unknown Protocol Operation'", "Unknown Protocol Operation", K::Other},
      {"-ERR ''quoted twice''", "quoted twice", K::Other},
      {"-ERR no quotes", "no quotes", K::Other},
      {" 'text after the marker'", "text after the marker", K::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string text = nats::normalizeServerError(c.line);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(nats::classifyServerError(text), c.kind);
  }
}

TEST(NatsServerInfo, ReadsTheFieldsThatShapeTheLink) {
  // The nested "extra" field is unknown and must be skipped without an error. tls_available is
  // absent, so its field is expected to be false.
  auto info = nats::parseServerInfo(
      R"({"server_id":"NABC","client_id":42,"max_payload":1048576,"headers":true,"tls_required":true,)"
      R"("connect_urls":["10.0.0.1:4222","10.0.0.2:4222"],"ws_connect_urls":["10.0.0.1:8080"],"extra":{"x":[1]}})");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->serverId, "NABC");
  EXPECT_EQ(info->clientId, 42u);
  EXPECT_EQ(info->maxPayload, 1048576);
  EXPECT_TRUE(info->headers);
  EXPECT_TRUE(info->tlsRequired);
  EXPECT_FALSE(info->tlsAvailable);
  EXPECT_EQ(info->connectUrls, (std::vector<std::string>{"10.0.0.1:4222", "10.0.0.2:4222"}));
  EXPECT_EQ(info->wsConnectUrls, (std::vector<std::string>{"10.0.0.1:8080"}));

  // Cut-off JSON is refused, and so is valid JSON that is not an object.
  EXPECT_FALSE(nats::parseServerInfo("{"));
  EXPECT_FALSE(nats::parseServerInfo("[1]"));
}

}  // namespace
