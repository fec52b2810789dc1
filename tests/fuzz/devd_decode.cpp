// The development daemon's record of a received message: the envelope, the request
// reference and the payload decoded by reflection, written out as one JSON line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "devd/devd_decode.h"
#include "devd/devd_recorder.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto message = Fuzz::received(data, size);
    const Devd::Received received = Devd::describe(message);
    Fuzz::require(received.payload.size() <= size, "the payload is part of the message");
    const std::string line = received.json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    Fuzz::require(!line.empty() && line.find('\n') == std::string::npos, "one line per message");
    (void)Devd::isValidUtf8(Fuzz::text(data, size));
    return 0;
}
