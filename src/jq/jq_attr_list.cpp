/*
 * Converts between plain values and the ZVal messages stored in an AttrList, whose attributes map
 * a number to one value. A put function replaces whatever was at that number, clearing it and
 * setting the type tag. A get function returns nothing unless a value of the matching type is
 * there, and returns the type's empty value when the field itself is unset. Timestamps move
 * between the local Timestamp, the protobuf Timestamp and microsecond text. The JSON helpers build
 * object text from members that are already encoded. KeyValueList keeps one entry per key, in the
 * order keys were first set.
 */
#include "jq/jq_attr_list.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace KorvaPHP::JQ {

namespace {

using ZValType = korva::protobuf::KorvaPHP::ZVal;

constexpr std::int32_t kMicrosPerSecond = 1'000'000;

// Text is cut at the first NUL byte, so "ab\0cd" is stored as "ab". When find returns npos, the
// whole text is kept.
std::string_view up_to_nul(std::string_view text) {
    return text.substr(0, text.find('\0'));
}

// Clearing first ensures no field set for a previous type survives in the reused message.
ZValType& slot(AttrList& list, int number, ZValType::Type type) {
    ZValType& value = (*list.mutable_attributes())[number];
    value.Clear();
    value.set_type(type);
    return value;
}

const ZValType* find(const AttrList& list, int number, ZValType::Type type) {
    auto found = list.attributes().find(number);
    if (found == list.attributes().end() || found->second.type() != type) return nullptr;
    return &found->second;
}

}  // namespace

// Rounds to the nearest microsecond, half up: 1500 ns gives 2. A carry moves into seconds, so {5,
// 999999600} gives {6, 0}.
Microtime to_microtime(const Timestamp& time) {
    Microtime result{time.seconds, (time.nanos + 500) / 1000};
    if (result.micros >= kMicrosPerSecond) {
        result.seconds += result.micros / kMicrosPerSecond;
        result.micros %= kMicrosPerSecond;
    }
    return result;
}

std::string to_date_text(const Timestamp& time) {
    const Microtime micro = to_microtime(time);
    // The fraction is zero-padded to six digits, so {12, 3000} gives "12.000003".
    return fmt::format("{}.{:06d}", micro.seconds, micro.micros);
}

Timestamp from_proto(const google::protobuf::Timestamp& time) {
    return {time.seconds(), time.nanos()};
}

void to_proto(const Timestamp& time, google::protobuf::Timestamp& out) {
    out.set_seconds(time.seconds);
    out.set_nanos(time.nanos);
}

// A linear search keeps each key at its first position. Setting a, b and then a again leaves the
// order a, b, with a's new value.
void KeyValueList::set(std::string key, std::string value) {
    for (auto& entry : entries_) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(key), std::move(value));
}

namespace attr {

void put_int(AttrList& list, int number, std::int64_t value) {
    slot(list, number, ZValType::TYPE_LONG).set_long_value(value);
}

void put_bool(AttrList& list, int number, bool value) {
    slot(list, number, ZValType::TYPE_BOOL).set_bool_value(value);
}

void put_string(AttrList& list, int number, std::string_view value) {
    slot(list, number, ZValType::TYPE_STRING).set_string_value(std::string(up_to_nul(value)));
}

// With no text, the slot still becomes TYPE_JSON but stays empty, and get_json then returns an
// empty string rather than nothing.
void put_json(AttrList& list, int number, const std::optional<std::string>& json) {
    ZValType& value = slot(list, number, ZValType::TYPE_JSON);
    if (json) value.set_json_value(*json);
}

void put_time(AttrList& list, int number, const Timestamp& time) {
    to_proto(time, *slot(list, number, ZValType::TYPE_TIMESTAMP).mutable_timestamp_value());
}

std::optional<std::int64_t> get_int(const AttrList& list, int number) {
    const ZValType* value = find(list, number, ZValType::TYPE_LONG);
    if (!value) return std::nullopt;
    // A slot of the right type whose field was never set reads as 0, unlike a missing or mistyped
    // slot, which reads as nullopt.
    return value->has_long_value() ? value->long_value() : 0;
}

std::optional<bool> get_bool(const AttrList& list, int number) {
    const ZValType* value = find(list, number, ZValType::TYPE_BOOL);
    if (!value) return std::nullopt;
    return value->has_bool_value() && value->bool_value();
}

std::optional<std::string> get_string(const AttrList& list, int number) {
    const ZValType* value = find(list, number, ZValType::TYPE_STRING);
    if (!value) return std::nullopt;
    return value->has_string_value() ? value->string_value() : std::string();
}

std::optional<std::string> get_json(const AttrList& list, int number) {
    const ZValType* value = find(list, number, ZValType::TYPE_JSON);
    if (!value) return std::nullopt;
    return value->has_json_value() ? value->json_value() : std::string();
}

std::optional<Timestamp> get_time(const AttrList& list, int number) {
    const ZValType* value = find(list, number, ZValType::TYPE_TIMESTAMP);
    if (!value) return std::nullopt;
    return value->has_timestamp_value() ? from_proto(value->timestamp_value()) : Timestamp{};
}

// Compact output without ASCII escaping. Invalid UTF-8 bytes are replaced with U+FFFD instead of
// throwing.
std::string json_string(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Values are inserted verbatim as already-encoded JSON. A single missing value makes the whole
// object nullopt. A text longer than "{" means a member has already been written and needs a
// comma.
std::optional<std::string> json_object(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& members) {
    std::string text = "{";
    for (const auto& [key, value] : members) {
        if (!value) return std::nullopt;
        if (text.size() > 1) text += ',';
        text += json_string(key);
        text += ':';
        text += *value;
    }
    text += '}';
    return text;
}

// Every member here is an encoded string, so the inner call never returns nullopt.
std::string json_object(const KeyValueList& list) {
    std::vector<std::pair<std::string, std::optional<std::string>>> members;
    for (const auto& [key, value] : list.entries())
        members.emplace_back(key, json_string(value));
    return *json_object(members);
}

}  // namespace attr
}  // namespace KorvaPHP::JQ
