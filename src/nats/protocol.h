#pragma once
// The text forms exchanged with a NATS server: the INFO greeting, the CONNECT
// object, and the classification of "-ERR" texts. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace nats {

inline constexpr std::string_view kClientLang = "cpp";
inline constexpr std::string_view kClientVersion = "1.0.0";

struct ServerInfo {
  std::string serverId;
  std::uint64_t clientId = 0;
  std::int64_t maxPayload = 0;   // 0 when not announced
  bool headers = false;
  bool tlsRequired = false;
  bool tlsAvailable = false;
  std::vector<std::string> connectUrls;    // "host:port"
  std::vector<std::string> wsConnectUrls;  // "host:port"
};

// Parses the JSON object of an INFO line. Unknown keys are ignored.
[[nodiscard]] util::Result<ServerInfo> parseServerInfo(std::string_view json);

struct ConnectFields {
  std::string user;
  std::string password;
  std::string authToken;  // when set, user and password are left out
  bool tlsRequired = false;
  std::string name;
  bool headers = false;   // also sent as no_responders
};

// The CONNECT object, keys in the order the server logs them; "user", "pass"
// and "auth_token" only when non-empty.
std::string connectJson(const ConnectFields& fields);

// The text of a "-ERR" line: the marker, surrounding blanks and surrounding
// single quotes removed.
std::string normalizeServerError(std::string_view line);

enum class ServerErrorKind {
  StaleConnection,
  MaxConnections,
  PermissionsViolation,
  AuthorizationViolation,
  AuthenticationExpired,
  AuthenticationRevoked,
  AccountAuthenticationExpired,
  Other,
};

// Classifies a normalised server error text, case-insensitively.
ServerErrorKind classifyServerError(std::string_view text);

inline bool isAuthError(ServerErrorKind kind) {
  return kind == ServerErrorKind::AuthorizationViolation || kind == ServerErrorKind::AuthenticationExpired ||
         kind == ServerErrorKind::AuthenticationRevoked || kind == ServerErrorKind::AccountAuthenticationExpired;
}

// Appends text as a JSON string literal.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace nats
