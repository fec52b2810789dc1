/*
 * Turns job attributes from the daemon back into definition fields and writes the fields common to
 * every definition. create() picks the concrete class by type, and that class's constructor calls
 * read(). JSON attributes are parsed into ordered members; variables and query arguments keep
 * plain strings, while body parameters keep JSON text.
 */
#include "jq/jq_job_definition.h"

#include <nlohmann/json.hpp>

#include "jq/jq_cli_job.h"
#include "jq/jq_http_job.h"

namespace KorvaPHP::JQ {

namespace {

using Attr = korva::protobuf::JQ::AttrList;

// The members of a JSON array or object, each value as JSON text; nothing for other JSON.
std::optional<std::vector<std::pair<std::string, std::string>>> json_members(const std::string& text) {
    // With exceptions off, text that cannot be parsed gives a discarded value, which is neither
    // object nor array, so it reads as nothing.
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object() && !parsed.is_array()) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> members;
    std::size_t index = 0;
    for (auto member = parsed.begin(); member != parsed.end(); ++member, ++index) {
        // Array elements take their index as key ("0", "1", ...); invalid UTF-8 in a dumped value
        // is replaced, not thrown.
        members.emplace_back(parsed.is_object() ? member.key() : std::to_string(index),
                             member->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return members;
}

// JSON text as a plain string: strings lose their quotes, other values stay JSON.
std::string plain_text(const std::string& json) {
    const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    // "\"abc\"" becomes abc, while 5 or {"a":1} keeps its JSON text.
    return parsed.is_string() ? parsed.get<std::string>() : json;
}

std::optional<KeyValueList> read_key_values(const AttrList& attributes, int number) {
    const auto json = attr::get_json(attributes, number);
    if (!json) return std::nullopt;
    const auto members = json_members(*json);
    if (!members) return std::nullopt;
    KeyValueList list;
    for (const auto& [key, value] : *members)
        list.set(key, plain_text(value));
    return list;
}

template <typename Enum>
Enum capped(std::int64_t value, Enum unset) {
    // A value above `unset` or below zero becomes `unset`, e.g. a method of 7 reads as Unset.
    return value < 0 || value > static_cast<std::int64_t>(unset) ? unset : static_cast<Enum>(value);
}

}  // namespace

std::unique_ptr<JobDefinition> JobDefinition::create(Type type, const AttrList& attributes) {
    switch (type) {
        case Type::Http:
            return std::make_unique<HttpJob>(attributes);
        case Type::Cli:
            return std::make_unique<CliJob>(attributes);
        case Type::Unknown:
            break;
    }
    return nullptr;
}

// Only attributes present in the list overwrite a field; absent ones keep the current value.
void JobDefinition::read(const AttrList& attributes) {
    if (auto name = attr::get_string(attributes, Attr::JOB_NAME)) name_ = std::move(name);
    if (auto target = attr::get_string(attributes, Attr::JOB_TARGET)) target_ = std::move(target);
    if (auto raw = attr::get_string(attributes, Attr::JOB_RAW_BODY)) rawBody_ = std::move(raw);
    if (auto json = attr::get_json(attributes, Attr::JOB_BODY_PARAMS)) {
        if (auto members = json_members(*json)) {
            // Cleared only once the JSON parsed as object or array, so invalid text leaves the
            // earlier parameters.
            bodyParams_.clear();
            for (auto& [key, value] : *members)
                bodyParams_.emplace_back(std::move(key), std::move(value));
        }
    }
    if (auto variables = read_key_values(attributes, Attr::JOB_VARIABLES)) variables_ = std::move(*variables);
    if (auto query = read_key_values(attributes, Attr::JOB_QUERY_ARGS)) queryArgs_ = std::move(*query);
    if (auto method = attr::get_int(attributes, Attr::JOB_HTTP_METHOD)) {
        method_ = capped(*method, HttpMethod::Unset);
    }
    if (auto content = attr::get_int(attributes, Attr::JOB_CONTENT_TYPE)) {
        contentType_ = capped(*content, ContentType::Unset);
    }
}

void JobDefinition::write_common(AttrList& attributes) const {
    // The type is always written; name and target only when set.
    attr::put_int(attributes, Attr::JOB_TYPE, static_cast<std::int64_t>(type_));
    if (name_) attr::put_string(attributes, Attr::JOB_NAME, *name_);
    if (target_) attr::put_string(attributes, Attr::JOB_TARGET, *target_);
}

}  // namespace KorvaPHP::JQ
