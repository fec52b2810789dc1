/*
 * Turns the JSON tree that decodeTrace builds into a text call log. renderTrace writes one summary
 * line with the reason, a truncation note and the checkpoint count, then hands "checkpoints" to
 * render. render walks the tree depth first and prints one line per node: its time, two spaces of
 * indent per nesting level, then a description chosen by the node's "type". Argument, return,
 * exception and receiver values all go through text_of, which prints typed values in PHP-like
 * notation and escapes strings with quoted.
 */
#include <fmt/format.h>

#include "devd/devd_trace_decode.h"

namespace Devd {

namespace {

using nlohmann::json;

std::string text_of(const json& value);

// Escapes quotes and backslashes with a backslash, writes a newline as \n and other bytes below
// 0x20 as \xNN (a tab becomes \x09). Bytes at 0x80 and above pass through unchanged, so UTF-8 text
// survives.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A value as PHP code would show it, shortened.
std::string text_of(const json& value) {
    // A missing "type" reads as the empty string and no branch matches it, so the final return
    // prints the type name itself for any unknown or absent kind.
    const std::string type = value.value("type", "");
    if (type == "undef") return "-";
    if (type == "null") return "null";
    if (type == "bool") return value["value"].get<bool>() ? "true" : "false";
    if (type == "int") return std::to_string(value["value"].get<int64_t>());
    if (type == "float") return fmt::format("{}", value["value"].get<double>());
    if (type == "string") {
        std::string out = quoted(value["value"].get<std::string>());
        // "length" is present only when the string was shortened, and it gives the full size, so a
        // long string prints as "abc"…(5000 bytes).
        if (value.contains("length")) out += fmt::format("…({} bytes)", value["length"].get<uint64_t>());
        return out;
    }
    if (type == "array") {
        // Without "elements" only the count is known, printed as array(3).
        if (!value.contains("elements")) return fmt::format("array({})", value["count"].get<int64_t>());
        std::string out = "[";
        bool first = true;
        for (const auto& pair : value["elements"]) {
            if (!first) out += ", ";
            first = false;
            // String keys are quoted and other keys are dumped as JSON, giving [0 => "a", "k" =>
            // 1].
            out += pair[0].is_string() ? quoted(pair[0].get<std::string>()) : pair[0].dump();
            out += " => " + text_of(pair[1]);
        }
        return out + "]";
    }
    if (type == "object")
        return fmt::format("{}#{}", value["class"].get<std::string>(), value["handle"].get<uint64_t>());
    if (type == "resource") return fmt::format("resource({})", value["resource_type"].get<std::string>());
    return type;
}

std::string function_name(const json& function) {
    // A function with no "name" is the script body, shown as {main}, and a "class" adds a Foo::
    // prefix.
    std::string name = function.value("name", "{main}");
    if (function.contains("class")) name = function["class"].get<std::string>() + "::" + name;
    return name;
}

std::string time_of(const json& node) {
    // Nodes without "ms" get blanks in place of the time.
    return node.contains("ms") ? fmt::format("+{:.3f} ms", node["ms"].get<double>())
                               : std::string("          ");
}

void render(const json& nodes, int depth, std::string& out) {
    for (const auto& node : nodes) {
        const std::string type = node["type"];
        // The end of each write says nothing a reader needs.
        if (type == "SAPI_WRITE_END") continue;
        std::string line;
        if (type == "FUNCTION_CALL" || type == "METHOD_CALL") {
            std::string arguments;
            for (const auto& argument : node["arguments"]) {
                if (!arguments.empty()) arguments += ", ";
                arguments += text_of(argument);
            }
            line = function_name(node["function"]);
            // An object receiver replaces the class prefix, so the call reads Foo#3->bar(...)
            // rather than Foo::bar(...).
            if (node.contains("this") && node["this"].value("type", "") == "object")
                line = text_of(node["this"]) + "->" + node["function"].value("name", "?");
            line += "(" + arguments + ")";
            // An exception is shown instead of a return value when both are present.
            if (node.contains("exception")) {
                line += " threw " + text_of(node["exception"]);
            } else if (node.contains("return")) {
                line += " → " + text_of(node["return"]);
            }
        } else if (type == "INCLUDE_CALL") {
            line = "include " + node.value("included", std::string("?"));
            if (node.contains("exception")) line += " threw " + text_of(node["exception"]);
        } else if (type == "STARTUP") {
            const json& request = node["request"];
            line = fmt::format("request {} {} (host {})", request.value("method", ""),
                               request.value("uri", ""), request.value("host", ""));
        } else if (type == "SAPI_WRITE_START") {
            line = "output " + quoted(node["output"].get<std::string>());
        } else if (type == "SAPI_HEADER") {
            // Falls back to the numeric "operation" when the node has no header text.
            line = "header " + node.value("header", std::string("(op ") +
                                                        std::to_string(node["operation"].get<int>()) + ")");
        } else if (type == "SAPI_SEND_HEADERS") {
            line = fmt::format("headers sent: {} {}", node["status"].get<int>(),
                               node["status_line"].get<std::string>());
        } else if (type == "SCRIPT_ERROR") {
            line = fmt::format("error {}: {}", node["error_type"].get<int>(),
                               node["message"].get<std::string>());
        } else if (type == "USER_EVENT") {
            line = fmt::format("event #{} {}", node["sequence"].get<int>(), node["name"].get<std::string>());
        } else {
            line = type;
        }
        if (node.contains("file"))
            line += fmt::format("  [{}:{}]", node["file"].get<std::string>(), node["line"].get<int>());
        // Marks calls or includes whose end never reached the trace.
        if (node.value("unclosed", false)) line += "  (no end recorded)";
        out +=
            fmt::format("{}  {}{}\n", time_of(node), std::string(static_cast<size_t>(depth) * 2, ' '), line);
        // Children are printed right after their parent's line and one level deeper, so nested
        // calls appear indented under their caller.
        if (node.contains("children")) render(node["children"], depth + 1, out);
    }
}

}  // namespace

std::string renderTrace(const json& trace) {
    // Missing summary fields print as "?" and 0.
    std::string out =
        fmt::format("trace ({}{}): {} checkpoints\n", trace.value("reason", "?"),
                    trace.value("truncated", false) ? ", truncated" : "", trace.value("checkpoint_count", 0));
    render(trace["checkpoints"], 0, out);
    return out;
}

}  // namespace Devd
