// The development daemon's configuration file: the JSON format of namespaces and typed
// values it serves as the configuration.
#include <cstddef>
#include <cstdint>
#include <string>

#include "devd/devd_config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string error;
    const auto parsed = Devd::parseConfig(Fuzz::text(data, size), error);
    Fuzz::require(parsed.has_value() == error.empty(), "a rejected file has an error text");
    if (parsed) {
        Fuzz::require(parsed->set.id() == parsed->fileId.value_or(0), "the set carries the file's id");
        std::string bytes;
        Fuzz::require(parsed->set.SerializeToString(&bytes), "the set can be served");
        (void)Devd::nextConfigId(parsed->set.id(), parsed->fileId);
    }
    return 0;
}
