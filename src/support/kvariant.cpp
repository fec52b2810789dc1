/*
 * Out-of-line members of KVariant: move assignment, text access and the text form for logs.
 */
#include "support/kvariant.h"

#include <fmt/format.h>

KVariant& KVariant::operator=(KVariant&& other) noexcept {
    if (this != &other) {
        kind_ = other.kind_;
        data_ = std::move(other.data_);
        // The source is reset to the empty kind, so its kind and data still agree after the move.
        other.reset();
    }
    return *this;
}

const std::string& KVariant::text() const {
    // A static empty string keeps the returned reference valid for kinds without text.
    static const std::string kNoText;
    return kind_ == kString || kind_ == kJson ? std::get<std::string>(data_) : kNoText;
}

std::string KVariant::toString() const {
    switch (kind_) {
        case kEmpty:
            return {};
        case kNull:
            return "null";
        case kBool:
            return asBool() ? "true" : "false";
        case kInt32:
            return fmt::format("{}", asInt32());
        case kUInt32:
            return fmt::format("{}", asUInt32());
        case kInt64:
            return fmt::format("{}", asInt64());
        case kUInt64:
            return fmt::format("{}", asUInt64());
        case kDouble:
            return fmt::format("{}", asDouble());
        case kString:
        case kJson:
            return text();
    }
    // Reached only for a kind number outside the enumerators.
    return {};
}
