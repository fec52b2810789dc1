#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "transport/quorix_message.h"

namespace google::protobuf {
class Message;
}

// Readable JSON for what the daemon receives, through protobuf reflection: field names as
// in the schemas, enums by name, bytes as text when they are valid UTF-8 and as
// {"base64": "..."} otherwise, maps as objects keyed by the map key.
namespace Devd {

// Messages of this type start with the 4-byte request reference.
bool carriesRequestId(Quorix::MessageType type);

// The payload class of `type`; null for empty payloads and raw trace data.
const google::protobuf::Message* payloadPrototype(Quorix::MessageType type);

// The decoded body: an object for protobuf payloads, {"size", "head"} (hex of the first
// bytes) for raw data and bodies that do not parse (with "unparsable": true), null when empty.
nlohmann::json decodePayload(Quorix::MessageType type, std::span<const std::uint8_t> body);

nlohmann::json protoToJson(const google::protobuf::Message& message);

bool isValidUtf8(std::string_view text);

}  // namespace Devd
