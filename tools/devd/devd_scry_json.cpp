/*
 * Reads fields of decoded Scry payloads for display. text turns bytes fields into strings,
 * decoding base64 and falling back to JSON text, and phpValue chooses its form by the ZVal type
 * tag.
 */
#include "devd/devd_scry_json.h"

#include <fmt/format.h>

#include "devd/devd_scry_view.h"

namespace Devd::ScryJson {

std::string text(const nlohmann::json& payload, const char* field) {
    const auto value = payload.find(field);
    if (value == payload.end()) return {};
    if (value->is_string()) return value->get<std::string>();
    if (value->is_object() && value->contains("base64")) {
        return base64Decode((*value)["base64"].get<std::string>()).value_or("<undecodable>");
    }
    // Any other value comes back as its JSON text: 5 gives "5".
    return value->dump();
}

double milliseconds(const nlohmann::json& duration) {
    if (!duration.is_object()) return 0;
    const double seconds = duration.value("seconds", 0.0);
    const double nanos = duration.value("nanos", 0.0);
    // {"seconds":1,"nanos":500000} gives 1000 + 0.5 = 1000.5.
    return seconds * 1000.0 + nanos / 1e6;
}

std::string phpValue(const nlohmann::json& value) {
    if (!value.is_object()) return "null";
    const std::string type = value.value("type", "TYPE_UNDEF");
    if (type == "TYPE_STRING") return fmt::format("\"{}\"", text(value, "string_value"));
    if (type == "TYPE_LONG") return value.contains("long_value") ? value["long_value"].dump() : "0";
    if (type == "TYPE_DOUBLE") return value.contains("double_value") ? value["double_value"].dump() : "0";
    if (type == "TYPE_BOOL") return value.value("bool_value", false) ? "true" : "false";
    if (type == "TYPE_JSON") return text(value, "json_value");
    // TYPE_UNDEF, a missing type and any unknown tag all print null.
    return "null";
}

}  // namespace Devd::ScryJson
