// The development daemon's reading of Job Queue messages: the attribute lists of queued
// jobs and queue definitions, and the decoding of every Job Queue payload (requests and
// replies) into record lines. The first byte picks the message type, the rest is the payload.
#include <cstddef>
#include <cstdint>
#include <span>

#include "devd/devd_decode.h"
#include "devd/devd_jobs_attributes.h"
#include "jq.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    constexpr unsigned kFirst = static_cast<unsigned>(Quorix::MessageType::JQ_HAS_QUEUE);
    constexpr unsigned kLast = static_cast<unsigned>(Quorix::MessageType::JQ_DONE);
    const auto type = static_cast<Quorix::MessageType>(kFirst + data[0] % (kLast - kFirst + 1));
    const std::span<const std::uint8_t> payload(data + 1, size - 1);

    (void)Devd::decodePayload(type, payload);

    korva::protobuf::JQ::AttrList attributes;
    if (!attributes.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) return 0;
    (void)Devd::Jobs::decodeJob(attributes);
    (void)Devd::Jobs::decodeQueue(attributes);
    (void)Devd::Jobs::queueDefinition(attributes).SerializeAsString();
    return 0;
}
