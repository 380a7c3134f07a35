/*
 * Turns the configured server text into ServerUrl values ready for dialling. parseServerList()
 * splits at commas and passes each entry to parseServerUrl(), which peels off scheme, path, user
 * information, host and port in that order and fills in defaults. The first bad entry fails the
 * whole list, with a message built by urlError() from the entry as it was written. The check
 * against mixing WebSocket with other schemes comes last, because it needs the complete list.
 */
#include "nats/server_url.h"

#include <charconv>

#include "util/socket_address.h"

namespace nats {
namespace {

constexpr std::string_view kLocalHost = "127.0.0.1";

std::string_view trimBlanks(std::string_view s) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The entry as an error may show it: its text ends up in the log, so a password
// (or a user part that serves as a token) is masked.
std::string redacted(std::string_view entry) {
  const std::size_t sep = entry.find("://");
  const std::size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  // Limits the search to the authority, so an '@' in the path or query is not taken for the end of
  // user information.
  const std::size_t authEnd = entry.find_first_of("/?#", start);
  const std::size_t at = entry.substr(0, authEnd).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(entry);
  const std::size_t colon = entry.substr(0, at).find(':', start);
  const std::size_t secret = colon == std::string_view::npos ? start : colon + 1;
  return std::string(entry.substr(0, secret)) + "xxxxx" + std::string(entry.substr(at));
}

util::Error urlError(std::string_view entry, std::string_view what) {
  return util::Error("nats: invalid URL \"" + redacted(entry) + "\": " + std::string(what));
}

// Returns -1 for anything that is not a hex digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of the user information.
bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both digits must exist: "%41" has size 3 and passes with i = 0, "%4" has size 2 and fails.
    if (i + 2 >= in.size()) return false;
    const int hi = hexValue(in[i + 1]);
    const int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%41" gives 4 * 16 + 1 = 65, the letter A. A '+' is not special and stays a plus sign.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

int defaultPort(Scheme scheme) {
  switch (scheme) {
    case Scheme::Ws: return 80;
    case Scheme::Wss: return 443;
    default: return 4222;
  }
}

}  // namespace

std::string_view schemeName(Scheme scheme) {
  switch (scheme) {
    case Scheme::Nats: return "nats";
    case Scheme::Tls: return "tls";
    case Scheme::Ws: return "ws";
    case Scheme::Wss: return "wss";
  }
  return "nats";
}

std::string ServerUrl::hostPort() const {
  std::string out;
  // parseServerUrl() lets a colon into host only from a bracketed address, so a colon here calls
  // for brackets again: "::1" gives "[::1]:4222".
  if (host.find(':') != std::string::npos) {
    out = "[" + host + "]";
  } else {
    out = host;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

bool ServerUrl::hostIsAddress() const { return util::isIpAddress(host); }

util::Result<ServerUrl> parseServerUrl(std::string_view entry) {
  // Declared outside the if because text may point into it for the rest of the function.
  std::string withScheme;
  std::string_view text = entry;
  if (text.find("://") == std::string_view::npos) {
    withScheme = "nats://" + std::string(text);
    text = withScheme;
  }
  const std::size_t sep = text.find("://");
  std::string scheme(text.substr(0, sep));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  ServerUrl url;
  if (scheme == "nats") {
    url.scheme = Scheme::Nats;
  } else if (scheme == "tls") {
    url.scheme = Scheme::Tls;
  } else if (scheme == "ws") {
    url.scheme = Scheme::Ws;
  } else if (scheme == "wss") {
    url.scheme = Scheme::Wss;
  } else if (scheme.empty()) {
    // Reached by entries such as "://host"; one without "://" was given a scheme above.
    return urlError(entry, "missing scheme");
  } else {
    return urlError(entry, "unsupported scheme \"" + scheme + "\" (expected nats, tls, ws or wss)");
  }

  std::string_view rest = text.substr(sep + 3);
  // The authority ends at the first '/', '?' or '#'.
  const std::size_t authEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authEnd);
  std::string_view tail = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);
  // A fragment is never sent to a server, so it is cut off. If nothing else is left, the path
  // becomes "/".
  if (const std::size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (tail.empty()) {
    url.pathAndQuery = "/";
  } else if (tail.front() == '?') {
    // A request target must begin with a slash: "?a=1" becomes "/?a=1".
    url.pathAndQuery = "/" + std::string(tail);
  } else {
    url.pathAndQuery = std::string(tail);
  }

  // The last '@' separates, so a password may hold a raw one: "u:p@q@h" gives password "p@q" and
  // host "h".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userInfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    url.hasUser = true;
    // The first colon separates, so further ones belong to the password. Splitting comes before
    // decoding, which lets an escaped %3A be part of the user name.
    const std::size_t colon = userInfo.find(':');
    if (!percentDecode(userInfo.substr(0, colon), url.user)) {
      return urlError(entry, "invalid escape in user information");
    }
    if (colon != std::string_view::npos) {
      url.hasPassword = true;
      if (!percentDecode(userInfo.substr(colon + 1), url.password)) {
        return urlError(entry, "invalid escape in user information");
      }
    }
  }

  std::string_view hostPart;
  std::string_view portPart;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return urlError(entry, "missing ']' in host");
    // For "[::1]" close is 4, so three characters from index 1 give "::1".
    hostPart = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return urlError(entry, "unexpected text after ']'");
      portPart = after.substr(1);
      hasPort = true;
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      hostPart = authority.substr(0, colon);
      portPart = authority.substr(colon + 1);
      hasPort = true;
      // Without brackets the last colon of an IPv6 address would pass for the port separator, so a
      // second colon is refused rather than guessed at.
      if (hostPart.find(':') != std::string_view::npos) {
        return urlError(entry, "IPv6 address must be in brackets");
      }
    } else {
      hostPart = authority;
    }
  }
  for (char c : hostPart) {
    // The host is not percent-decoded, so '%' is refused, also within brackets, which rules out
    // IPv6 zone suffixes. The comparison with a blank covers control characters too.
    if (static_cast<unsigned char>(c) <= ' ' || c == '%' || c == '"' || c == '<' || c == '>' || c == '\\' ||
        c == '^' || c == '`' || c == '{' || c == '|' || c == '}') {
      return urlError(entry, "invalid character in host");
    }
  }
  url.host = hostPart.empty() ? std::string(kLocalHost) : std::string(hostPart);

  url.port = defaultPort(url.scheme);
  // A colon with nothing after it, as in "host:", keeps the scheme's default port.
  if (hasPort && !portPart.empty()) {
    int port = 0;
    const auto [end, ec] = std::from_chars(portPart.data(), portPart.data() + portPart.size(), port);
    // The sign test is needed beside the range test: from_chars reads "-0" as 0, which is in
    // range. The end test refuses "42x".
    if (ec != std::errc() || end != portPart.data() + portPart.size() || port < 0 || port > 65535 ||
        portPart.front() == '+' || portPart.front() == '-') {
      return urlError(entry, "invalid port \"" + std::string(portPart) + "\"");
    }
    url.port = port;
  }
  return url;
}

util::Result<std::vector<ServerUrl>> parseServerList(std::string_view text) {
  std::vector<ServerUrl> servers;
  std::size_t start = 0;
  // With <= an empty text and the empty piece after a trailing comma still get a pass, where they
  // are skipped. After the last entry start is size + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    // Commas are split before the URL is parsed, so a comma in a password has to be written as
    // %2C.
    const std::string_view entry = trimBlanks(text.substr(start, comma - start));
    if (!entry.empty()) {
      auto url = parseServerUrl(entry);
      if (!url) return url.error();
      servers.push_back(std::move(*url));
    }
    start = comma + 1;
  }
  // Also reached when the text holds nothing but commas and blanks. Scheme and port keep the
  // defaults of ServerUrl.
  if (servers.empty()) {
    ServerUrl local;
    local.host = std::string(kLocalHost);
    local.pathAndQuery = "/";
    servers.push_back(std::move(local));
  }
  bool anyWs = false;
  bool anyOther = false;
  // Sets one flag per entry. nats with tls is accepted, and so is ws with wss.
  for (const ServerUrl& s : servers) (s.isWebSocket() ? anyWs : anyOther) = true;
  if (anyWs && anyOther) return util::Error("mixing of websocket and non websocket URLs is not allowed");
  return servers;
}

}  // namespace nats
