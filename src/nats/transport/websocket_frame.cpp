/*
 * Builds and checks the HTTP upgrade texts, then encodes client frames and decodes server frames.
 * The key sent by upgradeRequest must be the one given to checkUpgradeResponse, which derives the
 * expected answer from it with acceptKey. After the upgrade, appendClientFrame turns each payload
 * into one masked frame, while FrameReader::feed collects header bytes, has parseHeader validate
 * them and then passes the payload on. The reader keeps its position between calls, so input must
 * be fed in order and without gaps.
 */
#include "nats/transport/websocket_frame.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace nats::transport::ws {

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many characters of b as a has. The casts
  // matter too: std::tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated header value lists `token`.
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    // Without a comma, npos makes substr take the whole rest as the last item. "keep-alive,
    // Upgrade" is tried as "keep-alive", then as "Upgrade" once trimmed.
    auto comma = value.find(',');
    if (equalsIgnoreCase(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The status line quoted for an error, bounded and with control bytes escaped.
std::string printable(std::string_view s) {
  std::string out;
  // The bound counts input bytes; each may become four characters, so the result has at most 483
  // with the dots.
  for (char c : s.substr(0, 120)) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) {
      out += c;
    } else {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 15];
    }
  }
  if (s.size() > 120) out += "...";
  return out;
}

util::Error handshakeError(const std::string& text) { return util::Error("websocket: handshake failed: " + text); }

}  // namespace

std::string base64Encode(std::string_view bytes) {
  // Four characters for each started group of three bytes: 16 bytes give 24, a 20-byte digest
  // gives 28. EVP_EncodeBlock also writes a closing NUL, which falls on the string's own
  // terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string acceptKey(std::string_view clientKey) {
  std::string input(clientKey);
  input += kGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The key is hashed as the text that was sent, not decoded back to its 16 bytes. SHA-1 sets len
  // to 20.
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string upgradeRequest(const WebSocketOptions& options, std::string_view clientKey) {
  std::string path = options.pathAndQuery.empty() ? "/" : options.pathAndQuery;
  std::string r = "GET " + path + " HTTP/1.1\r\n";
  r += "Host: " + options.host + "\r\n";
  r += "Upgrade: websocket\r\n";
  r += "Connection: Upgrade\r\n";
  r += "Sec-WebSocket-Key: ";
  r += clientKey;
  r += "\r\n";
  r += "Sec-WebSocket-Version: 13\r\n";
  r += std::string("Origin: ") + (options.secure ? "https://" : "http://") + options.host + "\r\n";
  r += "\r\n";
  return r;
}

util::Error checkResponseStart(std::string_view partial) {
  constexpr std::string_view kPrefix = "HTTP/";
  // Only the bytes at hand are compared, so an empty start or "HT" passes for now, while "-ERR"
  // fails on its first byte.
  auto n = std::min(partial.size(), kPrefix.size());
  if (partial.substr(0, n) != kPrefix.substr(0, n)) {
    auto eol = partial.find("\r\n");
    return handshakeError("not an HTTP response: \"" + printable(partial.substr(0, eol)) + "\"");
  }
  return {};
}

util::Error checkUpgradeResponse(std::string_view head, std::string_view clientKey) {
  if (auto err = checkResponseStart(head); err) return err;
  auto eol = head.find("\r\n");
  std::string_view status = head.substr(0, eol);
  // "HTTP/1.1 101 Switching Protocols": the code is the second field.
  auto sp = status.find(' ');
  std::string_view code = sp == std::string_view::npos ? std::string_view{} : status.substr(sp + 1, 3);
  // The character after the code must be a space or the end of the line, so "HTTP/1.1 1010" is
  // refused at index 12. Without any space code is empty and the first test already fails, so sp +
  // 4 is never computed from npos.
  if (code != "101" || (status.size() > sp + 4 && status[sp + 4] != ' ')) {
    return handshakeError("unexpected status \"" + printable(status) + "\"");
  }

  bool upgrade = false;
  bool connection = false;
  std::string_view accept;
  bool haveAccept = false;
  std::string_view rest = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return handshakeError("malformed header line \"" + printable(line) + "\"");
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (equalsIgnoreCase(name, "Upgrade")) {
      // Upgrade must equal the one value, whereas Connection is a list that may name other options
      // as well.
      upgrade = equalsIgnoreCase(value, "websocket");
    } else if (equalsIgnoreCase(name, "Connection")) {
      connection = hasToken(value, "upgrade");
    } else if (equalsIgnoreCase(name, "Sec-WebSocket-Accept")) {
      accept = value;
      haveAccept = true;
    } else if (equalsIgnoreCase(name, "Sec-WebSocket-Extensions") && !value.empty()) {
      // None was offered; an extension would change the frame format.
      return handshakeError("server chose an extension that was not offered: \"" + printable(value) + "\"");
    }
  }
  if (!upgrade) return handshakeError("missing \"Upgrade: websocket\" header");
  if (!connection) return handshakeError("missing \"Connection: Upgrade\" header");
  if (!haveAccept) return handshakeError("missing Sec-WebSocket-Accept header");
  // Compared exactly, since case is significant in Base64.
  if (accept != acceptKey(clientKey)) return handshakeError("invalid Sec-WebSocket-Accept \"" + printable(accept) + "\"");
  return {};
}

void appendClientFrame(std::string& out, Opcode op, std::string_view payload,
                       const std::array<unsigned char, 4>& mask) {
  out.push_back(static_cast<char>(0x80 | static_cast<unsigned char>(op)));
  const std::uint64_t len = payload.size();
  // The shortest length form is chosen, with 0x80 marking the frame as masked: 125 gives FD, 126
  // gives FE 00 7E, and 65536 gives FF followed by eight bytes, high byte first.
  if (len < 126) {
    out.push_back(static_cast<char>(0x80 | len));
  } else if (len <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((len >> shift) & 0xFF));
  }
  out.append(reinterpret_cast<const char*>(mask.data()), mask.size());
  const std::size_t start = out.size();
  out.append(payload);
  // Taken after the append, which may move the buffer; start is an offset for that reason.
  char* p = out.data() + start;
  std::size_t i = 0;
  // Eight bytes at a time; the key repeats every four bytes, so a doubled key lines up.
  std::uint64_t wide;
  unsigned char key8[8] = {mask[0], mask[1], mask[2], mask[3], mask[0], mask[1], mask[2], mask[3]};
  std::memcpy(&wide, key8, 8);
  for (; i + 8 <= len; i += 8) {
    std::uint64_t chunk;
    // memcpy permits any alignment, and since key and data are loaded the same way the result does
    // not depend on byte order.
    std::memcpy(&chunk, p + i, 8);
    chunk ^= wide;
    std::memcpy(p + i, &chunk, 8);
  }
  // i is a multiple of eight here, so the key starts again at mask[0]. For 13 bytes, 8 to 12 use
  // mask bytes 0, 1, 2, 3, 0.
  for (; i < len; ++i) p[i] = static_cast<char>(p[i] ^ mask[i & 3]);
}

util::Error FrameReader::fail(std::string text) {
  // Kept in error_, so feed() returns it on each later call without decoding further.
  error_ = util::Error("websocket: " + std::move(text));
  return error_;
}

util::Error FrameReader::parseHeader() {
  const unsigned char b0 = header_[0];
  const unsigned char b1 = header_[1];
  if ((b0 & 0x70) != 0) return fail("reserved bits set in frame header");
  const unsigned raw = b0 & 0x0F;
  const bool fin = (b0 & 0x80) != 0;
  const bool control = (raw & 0x08) != 0;
  if (raw != 0x0 && raw != 0x1 && raw != 0x2 && raw != 0x8 && raw != 0x9 && raw != 0xA) {
    return fail("reserved opcode " + std::to_string(raw));
  }
  if ((b1 & 0x80) != 0) return fail("masked frame from server");
  std::uint64_t len = b1 & 0x7F;
  if (len == 126) {
    len = (std::uint64_t{header_[2]} << 8) | header_[3];
  } else if (len == 127) {
    len = 0;
    // High byte first, as in the two-byte form, where 01 00 means 256. The value is unsigned, so a
    // set top bit gives a huge length that the limits below refuse.
    for (int i = 2; i < 10; ++i) len = (len << 8) | header_[static_cast<std::size_t>(i)];
  }
  if (control) {
    if (!fin) return fail("fragmented control frame");
    if (len > kMaxControlPayload) return fail("control frame payload of " + std::to_string(len) + " bytes");
  } else {
    if (len > kMaxFramePayload) {
      return fail("frame payload of " + std::to_string(len) + " bytes exceeds the limit of " +
                  std::to_string(kMaxFramePayload));
    }
    if (raw == 0x0 && !fragmented_) return fail("continuation frame without a message to continue");
    if (raw != 0x0 && fragmented_) return fail("new data frame inside a fragmented message");
    // Control frames skip this branch, so a ping between two fragments leaves the message open. A
    // text frame without FIN sets the flag and a continuation with FIN clears it.
    fragmented_ = !fin;
  }
  op_ = static_cast<Opcode>(raw);
  remaining_ = len;
  control_.clear();
  return {};
}

util::Error FrameReader::feed(std::string_view in, std::string& data, std::vector<ControlFrame>& controls) {
  if (error_) return error_;
  while (!closeReceived_) {
    if (!inPayload_) {
      if (in.empty()) break;
      // Header: 2 bytes, then 0, 2 or 8 bytes of extended length (never a mask).
      header_[headerLen_++] = static_cast<unsigned char>(in.front());
      in.remove_prefix(1);
      if (headerLen_ < 2) continue;
      // Checked before the extended length is awaited, so a masked frame fails at its second byte.
      if (headerLen_ == 2 && (header_[1] & 0x80) != 0) return fail("masked frame from server");
      const unsigned len7 = header_[1] & 0x7F;
      const std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
      if (headerLen_ < need) continue;
      // Reset for the next frame; the bytes in header_ stay for parseHeader to read.
      headerLen_ = 0;
      if (auto err = parseHeader(); err) return err;
      inPayload_ = true;
    }
    // Runs for empty payloads too, so a bare ping or close is reported at once.
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
    const bool control = (static_cast<unsigned>(op_) & 0x08) != 0;
    if (control) {
      control_.append(in.substr(0, take));
    } else {
      // Passed on before the frame is complete, so data may already hold bytes of a frame or
      // message that fails later.
      data.append(in.substr(0, take));
    }
    in.remove_prefix(take);
    remaining_ -= take;
    // Bytes still owed mean that the input is used up; inPayload_ stays true and the next call
    // resumes here.
    if (remaining_ != 0) break;
    inPayload_ = false;
    if (control) {
      controls.push_back(ControlFrame{op_, control_});
      // Ends the loop, leaving bytes behind the close frame undecoded.
      if (op_ == Opcode::kClose) closeReceived_ = true;
    }
  }
  return {};
}

}  // namespace nats::transport::ws
