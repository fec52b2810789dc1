#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

// A tagged value. The kind numbers are stored as they are in the configuration cache file.
class KVariant {
  public:
    enum Kind : uint8_t {
        kEmpty = 0,
        kNull = 1,
        kBool = 2,
        kInt32 = 3,
        kUInt32 = 4,
        kInt64 = 5,
        kUInt64 = 6,
        kDouble = 7,
        kString = 8,
        kJson = 9,
    };

    KVariant() = default;
    explicit KVariant(bool value) : kind_(kBool), data_(value) {}
    explicit KVariant(int32_t value) : kind_(kInt32), data_(value) {}
    explicit KVariant(uint32_t value) : kind_(kUInt32), data_(value) {}
    explicit KVariant(int64_t value) : kind_(kInt64), data_(value) {}
    explicit KVariant(uint64_t value) : kind_(kUInt64), data_(value) {}
    explicit KVariant(double value) : kind_(kDouble), data_(value) {}
    // Text values (kind 8). A null pointer gives an empty text.
    explicit KVariant(const char* text) : KVariant(kString, text ? std::string(text) : std::string()) {}
    KVariant(const char* text, std::size_t length) : KVariant(kString, textOf(text, length)) {}
    explicit KVariant(std::string text) : KVariant(kString, std::move(text)) {}

    // JSON text (kind 9); the text is kept as given, not parsed.
    static KVariant createJson(std::string text) { return KVariant(kJson, std::move(text)); }
    static KVariant createJson(const char* text, std::size_t length) {
        return KVariant(kJson, textOf(text, length));
    }
    static KVariant createNull() {
        KVariant value;
        value.kind_ = kNull;
        return value;
    }

    KVariant(const KVariant&) = default;
    KVariant(KVariant&& other) noexcept : kind_(other.kind_), data_(std::move(other.data_)) { other.reset(); }
    KVariant& operator=(const KVariant&) = default;
    KVariant& operator=(KVariant&& other) noexcept;

    bool operator==(const KVariant& other) const { return kind_ == other.kind_ && data_ == other.data_; }

    Kind kind() const { return kind_; }
    bool isEmpty() const { return kind_ == kEmpty; }
    bool isJson() const { return kind_ == kJson; }

    // Typed reads; each gives 0 / false when the value is of another kind.
    bool asBool() const { return get<bool>(kBool); }
    int32_t asInt32() const { return get<int32_t>(kInt32); }
    uint32_t asUInt32() const { return get<uint32_t>(kUInt32); }
    int64_t asInt64() const { return get<int64_t>(kInt64); }
    uint64_t asUInt64() const { return get<uint64_t>(kUInt64); }
    double asDouble() const { return get<double>(kDouble); }
    // The text of a string or JSON value; empty for any other kind.
    const std::string& text() const;

    // Text form for log dumps: numbers in decimal, booleans as true/false, texts as they
    // are, "null" for the null value and nothing for the empty one.
    std::string toString() const;

  private:
    using Data =
        std::variant<std::monostate, bool, int32_t, uint32_t, int64_t, uint64_t, double, std::string>;

    KVariant(Kind kind, std::string text) : kind_(kind), data_(std::move(text)) {}
    static std::string textOf(const char* text, std::size_t length) {
        return text ? std::string(text, length) : std::string();
    }

    template <typename T>
    T get(Kind kind) const {
        return kind_ == kind ? std::get<T>(data_) : T{};
    }
    void reset() {
        kind_ = kEmpty;
        data_ = std::monostate{};
    }

    Kind kind_ = kEmpty;
    Data data_;
};
