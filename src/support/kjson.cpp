/*
 * Wraps a parsed nlohmann::json tree in read-only handles whose checks and conversions answer
 * false, zero or the caller's default when the handle is empty or of another type.
 * Document::fromJson parses once into a shared tree, and each Element carries that shared pointer
 * with a raw pointer to its own node, so child handles keep the whole tree alive. Object and Array
 * reset themselves to empty when given another type, so their members need only test node_ for
 * null.
 */
#include "support/kjson.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace KJson {

bool Element::is_array() const {
    return node_ && node_->is_array();
}
bool Element::is_object() const {
    return node_ && node_->is_object();
}
bool Element::is_string() const {
    return node_ && node_->is_string();
}
bool Element::is_number() const {
    return node_ && node_->is_number();
}
bool Element::is_bool() const {
    return node_ && node_->is_boolean();
}
bool Element::is_null() const {
    return node_ && node_->is_null();
}

std::string Value::to_string(const std::string& defaultValue) const {
    return is_string() ? node_->get_ref<const std::string&>() : defaultValue;
}

int64_t Value::to_int(int64_t defaultValue) const {
    if (!node_) return defaultValue;
    if (node_->is_number_unsigned()) {
        const auto value = node_->get<uint64_t>();
        // Unsigned values above INT64_MAX, such as 2^63, give the default instead of wrapping to a
        // negative number.
        return value <= uint64_t(std::numeric_limits<int64_t>::max()) ? int64_t(value) : defaultValue;
    }
    if (node_->is_number_integer()) return node_->get<int64_t>();
    if (node_->is_number_float()) {
        const double value = node_->get<double>();
        // 2^63 is exactly representable; anything from there up does not fit.
        const bool fits = value >= -9223372036854775808.0 && value < 9223372036854775808.0;
        // A float such as 3.0 converts to 3, while 3.5 or 1e19 gives the default.
        return fits && std::trunc(value) == value ? int64_t(value) : defaultValue;
    }
    return defaultValue;
}

double Value::to_number(double defaultValue) const {
    return is_number() ? node_->get<double>() : defaultValue;
}

bool Value::to_bool(bool defaultValue) const {
    return is_bool() ? node_->get<bool>() : defaultValue;
}

Object Value::to_object() const {
    return Object(*this);
}

Array Value::to_array() const {
    return Array(*this);
}

Object::Object(const Element& element) : Element(element) {
    // An array, string or empty element yields an empty Object, so value, size and for_each never
    // meet a non-object node.
    if (!is_object()) *this = Object();
}

bool Object::contains(std::string_view key) const {
    return value(key).is_valid();
}

Value Object::value(std::string_view key) const {
    if (!node_) return Value();
    const auto& members = node_->get_ref<const nlohmann::json::object_t&>();
    const auto it = members.find(std::string(key));
    return it == members.end() ? Value() : Value(child(&it->second));
}

std::size_t Object::size() const {
    return node_ ? node_->size() : 0;
}

void Object::for_each(const std::function<void(const std::string&, const Value&)>& callback) const {
    if (!node_) return;
    for (const auto& [key, member] : node_->get_ref<const nlohmann::json::object_t&>()) {
        callback(key, Value(child(&member)));
    }
}

Array::Array(const Element& element) : Element(element) {
    if (!is_array()) *this = Array();
}

std::size_t Array::size() const {
    return node_ ? node_->size() : 0;
}

Value Array::at(std::size_t index) const {
    // Checks bounds first, so an index past the end, or any index on an empty array, gives an
    // invalid value instead of reaching operator[].
    if (index >= size()) return Value();
    return Value(child(&(*node_)[index]));
}

void Array::for_each(const std::function<void(const Value&)>& callback) const {
    if (!node_) return;
    for (const auto& element : *node_)
        callback(Value(child(&element)));
}

namespace {

struct TooDeep {};

}  // namespace

Document Document::fromJson(std::string_view text) {
    if (text.size() > kMaxTextSize) return Document("JSON text too large");
    // The parser builds nested values without recursion, but later walks of a tree may
    // recurse; a document from the network must not be able to exhaust the stack.
    const auto limitDepth = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                           event == nlohmann::json::parse_event_t::array_start;
        // Throwing a private type from the callback stops the parse at the first object or array
        // opening at depth kMaxDepth or more; it is caught below, before the generic handler.
        if (opens && depth >= kMaxDepth) throw TooDeep{};
        return true;
    };
    try {
        auto parsed = std::make_shared<nlohmann::json>(
            nlohmann::json::parse(text.begin(), text.end(), limitDepth, /*allow_exceptions=*/false));
        // With exceptions turned off, a syntax error comes back as a discarded value instead of a
        // throw.
        if (parsed->is_discarded()) return Document("invalid JSON text");
        return Document(Root(std::move(parsed)));
    } catch (const TooDeep&) {
        return Document("JSON text nested too deeply");
    } catch (const std::exception& error) {
        return Document(std::string("JSON text rejected: ") + error.what());
    }
}

}  // namespace KJson
