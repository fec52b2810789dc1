// What quorixinfo()'s daemon test reads: the LOGIN_ACK and CONF_ID replies, each checked
// and decoded as the test does; a bad reply must end as a KException with its text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "info/quorix_info.h"
#include "support/kexception.h"

using Quorix::Info;
using Quorix::MessageType;

namespace {

template <typename Read>
void readReply(const Quorix::Message& reply, MessageType expected, Read read) {
    try {
        Info::check_reply(reply, expected);
        Fuzz::require(reply.type() == expected, "an accepted reply has the expected type");
        read(reply);
    } catch (const KException& error) {
        Fuzz::require(std::string(error.what()).size() > 0, "a failure has a text");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto reply = Fuzz::received(data, size);
    readReply(reply, MessageType::LOGIN_ACK,
              [](const Quorix::Message& loginAck) { (void)Info::announced_endpoint(loginAck); });
    readReply(reply, MessageType::CONF_ID,
              [](const Quorix::Message& confIdReply) { (void)Info::configuration_id(confIdReply); });
    return 0;
}
