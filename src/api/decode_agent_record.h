#pragma once
// Turns one message payload into the record its handler expects. Each call
// decodes afresh; safe for concurrent use.

#include <optional>
#include <string_view>

#include "msgpack/record.h"
#include "shared/records.h"

namespace api {

// The filled record, or nullopt when the payload does not decode (the caller
// drops it without a word). Fields the payload does not set keep their
// initial values; bytes after the first MessagePack value are ignored.
template <class Record>
std::optional<Record> decodeAgentRecord(std::string_view payload) {
  return msgpack::decodeRecord<Record>(payload);
}

}  // namespace api
