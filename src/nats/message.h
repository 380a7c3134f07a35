#pragma once
// A delivered message. Owns its bytes; the header block (if any) is split off
// the payload and kept raw.

#include <string>

namespace nats {

struct Message {
  std::string subject;
  std::string reply;
  std::string payload;
  std::string headers;  // raw block starting "NATS/1.0", empty when the message had none
};

}  // namespace nats
