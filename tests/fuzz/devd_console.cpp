// What the console reads from outside: the list's query string, the password file and the
// Authorization header. The first byte says which.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "devd/devd_console_access.h"
#include "devd/devd_console_query.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no selector byte, so it returns here before data[0] is read and before
    // size - 1 could wrap around.
    if (size == 0) return 0;
    const std::string text(Fuzz::text(data + 1, size - 1));
    std::string error;
    // The selector is taken modulo 3. A first byte of 0, 3, 6 and so on fuzzes the list filter, 1,
    // 4 and so on the password file, and every other value the Authorization header text.
    switch (data[0] % 3) {
        case 0: {
            httplib::Params parameters;
            // The raw text is first split into parameters by the HTTP library, as a request would
            // be, before the filter sees them.
            httplib::detail::parse_query_text(text, parameters);
            const auto filter =
                Devd::Console::parseRequestFilter({parameters.begin(), parameters.end()}, error);
            Fuzz::require(filter.has_value() == error.empty(), "a refused filter names its parameter");
            if (filter) {
                Fuzz::require(filter->page >= 1 && filter->perPage >= 1 && filter->perPage <= 500,
                              "pages stay in range");
            }
            break;
        }
        case 1: {
            const auto hash = Devd::Console::PasswordHash::parse(text, error);
            Fuzz::require(hash.has_value() == error.empty(), "a refused file has an error text");
            if (hash) {
                std::string again;
                // Round trip: the text a parsed hash gives back must parse again, with its own
                // error string.
                Fuzz::require(Devd::Console::PasswordHash::parse(hash->text(), again).has_value(),
                              "a hash reads back");
            }
            break;
        }
        default:
            (void)Devd::Console::basicPassword(text);
    }
    return 0;
}
