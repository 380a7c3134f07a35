/*
 * Translates between the server's text forms and the program's types, in both directions. Incoming
 * INFO JSON becomes a ServerInfo, where a key of the wrong type counts as absent; outgoing
 * ConnectFields become a JSON object assembled by hand, which fixes the order of its keys. Error
 * texts take two steps: normalizeServerError() strips the wrapping, then classifyServerError()
 * compares the bare text. No state is kept between calls.
 */
#include "nats/protocol.h"

#include <nlohmann/json.hpp>

namespace nats {
namespace {

// Folds ASCII letters only, independent of the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Writes a trailing comma, as appendText() does, so neither can write the last member of an
// object. The key is not escaped.
void appendBool(std::string& out, std::string_view key, bool value) {
  out += '"';
  out += key;
  out += value ? "\":true," : "\":false,";
}

void appendText(std::string& out, std::string_view key, std::string_view value) {
  out += '"';
  out += key;
  out += "\":";
  appendJsonString(out, value);
  out += ',';
}

std::vector<std::string> stringList(const nlohmann::json& doc, const char* key) {
  std::vector<std::string> out;
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    // Elements that are not strings are skipped without failing the list.
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

util::Result<ServerInfo> parseServerInfo(std::string_view json) {
  // The false turns exceptions off: malformed input comes back as a discarded value, tested on the
  // next line.
  const nlohmann::json doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return util::Error("nats: invalid INFO from server");
  ServerInfo info;
  // A missing key and a non-boolean value such as "true" in quotes both read as false.
  const auto boolean = [&](const char* key) {
    const auto it = doc.find(key);
    return it != doc.end() && it->is_boolean() && it->get<bool>();
  };
  if (const auto it = doc.find("server_id"); it != doc.end() && it->is_string()) info.serverId = it->get<std::string>();
  // A negative or fractional id does not match and leaves clientId at 0.
  if (const auto it = doc.find("client_id"); it != doc.end() && it->is_number_unsigned()) {
    info.clientId = it->get<std::uint64_t>();
  }
  if (const auto it = doc.find("max_payload"); it != doc.end() && it->is_number_integer()) {
    info.maxPayload = it->get<std::int64_t>();
  }
  info.headers = boolean("headers");
  info.tlsRequired = boolean("tls_required");
  info.tlsAvailable = boolean("tls_available");
  info.connectUrls = stringList(doc, "connect_urls");
  info.wsConnectUrls = stringList(doc, "ws_connect_urls");
  return info;
}

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // As a signed char, a byte from 0x80 up would be negative and pass for a control character;
    // unsigned, it is copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string connectJson(const ConnectFields& f) {
  std::string out = "{";
  appendBool(out, "verbose", false);
  appendBool(out, "pedantic", false);
  // A token excludes user and password; without one, each of the two is sent only if non-empty.
  if (f.authToken.empty()) {
    if (!f.user.empty()) appendText(out, "user", f.user);
    if (!f.password.empty()) appendText(out, "pass", f.password);
  } else {
    appendText(out, "auth_token", f.authToken);
  }
  appendBool(out, "tls_required", f.tlsRequired);
  appendText(out, "name", f.name);
  appendText(out, "lang", kClientLang);
  appendText(out, "version", kClientVersion);
  out += "\"protocol\":1,";
  appendBool(out, "echo", true);
  appendBool(out, "headers", f.headers);
  // Written by hand because the last member must not end in a comma.
  out += "\"no_responders\":";
  out += f.headers ? "true" : "false";
  out += '}';
  return out;
}

std::string normalizeServerError(std::string_view line) {
  // The marker is optional here, since Item::text from the parser comes without it.
  if (startsWith(line, "-ERR")) line.remove_prefix(4);
  const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
  while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
  while (!line.empty() && line.back() == '\'') line.remove_suffix(1);
  while (!line.empty() && line.front() == '\'') line.remove_prefix(1);
  // For " 'Stale Connection'" the blank goes first, which exposes the quotes, and Stale Connection
  // remains. Blanks inside the quotes would stay.
  return std::string(line);
}

// Expects the output of normalizeServerError(); a leading quote or blank would give Other. The
// first two texts must match in full, while the rest are prefixes because details may follow, such
// as the subject of a permissions violation.
ServerErrorKind classifyServerError(std::string_view text) {
  const std::string e = lower(text);
  if (e == "stale connection") return ServerErrorKind::StaleConnection;
  if (e == "maximum connections exceeded") return ServerErrorKind::MaxConnections;
  if (startsWith(e, "permissions violation")) return ServerErrorKind::PermissionsViolation;
  if (startsWith(e, "authorization violation")) return ServerErrorKind::AuthorizationViolation;
  if (startsWith(e, "user authentication expired")) return ServerErrorKind::AuthenticationExpired;
  if (startsWith(e, "user authentication revoked")) return ServerErrorKind::AuthenticationRevoked;
  if (startsWith(e, "account authentication expired")) return ServerErrorKind::AccountAuthenticationExpired;
  return ServerErrorKind::Other;
}

}  // namespace nats
