/*
 * Reads a daemon record line by line, from the named file or from standard input, and prints every
 * JSON object that has a "trace" member: either its error text or the call log from renderTrace,
 * each prefixed with the request id. It exits with 2 when given more than one argument, with 1
 * when the file cannot be opened or no trace was found, and otherwise with 0.
 */
#include "devd/devd_trace_command.h"

#include <fstream>
#include <iostream>

#include "devd/devd_trace_decode.h"

namespace Devd {

int runTraceCommand(const std::vector<std::string_view>& arguments, std::ostream& out, std::ostream& errors) {
    if (arguments.size() > 1) {
        errors << "usage: quorix-devd trace [RECORD_FILE]\n";
        return 2;
    }
    std::ifstream file;
    if (!arguments.empty()) {
        file.open(std::string(arguments[0]));
        if (!file) {
            errors << arguments[0] << ": cannot be read\n";
            return 1;
        }
    }
    std::istream& in = arguments.empty() ? std::cin : file;
    std::string line;
    int traces = 0;
    while (std::getline(in, line)) {
        // Parsing without exceptions turns a line that is not JSON into a discarded value, which
        // the is_object check then skips.
        const auto record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_object() || !record.contains("trace")) continue;
        const auto& trace = record["trace"];
        const std::string request = record.contains("request_id") ? record["request_id"].dump() : "?";
        if (trace.contains("error")) {
            out << "request " << request << ": malformed trace: " << trace["error"].get<std::string>()
                << "\n\n";
        } else {
            out << "request " << request << " " << renderTrace(trace) << "\n";
        }
        ++traces;
    }
    if (traces == 0) errors << "no trace in the record\n";
    return traces > 0 ? 0 : 1;
}

}  // namespace Devd
