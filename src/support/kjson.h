#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// Read-only JSON documents. Nothing here throws: a text that is not JSON, nests deeper
// than Document::kMaxDepth or is longer than Document::kMaxTextSize gives an invalid
// document, and every conversion of a missing or mistyped member gives its default.
// Elements share ownership of their document, so they stay usable on their own.
namespace KJson {

class Array;
class Object;

class Element {
  public:
    Element() = default;

    bool is_valid() const { return node_ != nullptr; }
    bool is_array() const;
    bool is_object() const;
    bool is_string() const;
    bool is_number() const;
    bool is_bool() const;
    bool is_null() const;

  protected:
    using Root = std::shared_ptr<const nlohmann::json>;
    Element(Root root, const nlohmann::json* node) : root_(std::move(root)), node_(node) {}
    Element child(const nlohmann::json* node) const { return Element(root_, node); }

    Root root_;
    const nlohmann::json* node_ = nullptr;
};

// Any JSON value, with conversions that fall back to the default given.
class Value : public Element {
  public:
    Value() = default;
    explicit Value(const Element& element) : Element(element) {}

    std::string to_string(const std::string& defaultValue = {}) const;
    // Integers, and floating-point numbers with an integral value in range.
    int64_t to_int(int64_t defaultValue = 0) const;
    double to_number(double defaultValue = 0.0) const;
    bool to_bool(bool defaultValue = false) const;
    // An invalid object / array when the value is of another type.
    Object to_object() const;
    Array to_array() const;
};

class Object : public Element {
  public:
    Object() = default;
    explicit Object(const Element& element);

    bool contains(std::string_view key) const;
    // The member, or an invalid value when there is none.
    Value value(std::string_view key) const;
    std::size_t size() const;
    // Members in ascending key order.
    void for_each(const std::function<void(const std::string& key, const Value& value)>& callback) const;
};

class Array : public Element {
  public:
    Array() = default;
    explicit Array(const Element& element);

    std::size_t size() const;
    bool is_empty() const { return size() == 0; }
    // The element, or an invalid value past the end.
    Value at(std::size_t index) const;
    // Elements in document order.
    void for_each(const std::function<void(const Value& value)>& callback) const;
};

class Document : public Element {
  public:
    static constexpr int kMaxDepth = 256;
    static constexpr std::size_t kMaxTextSize = 64 * 1024 * 1024;

    Document() = default;

    static Document fromJson(std::string_view text);
    static Document fromJson(const char* text) {
        return text ? fromJson(std::string_view(text)) : Document();
    }
    static Document fromJson(const std::string& text) { return fromJson(std::string_view(text)); }

    // Why the text was rejected; empty for a valid document.
    const std::string& error() const { return error_; }

    Value root() const { return Value(*this); }
    // The top level as an array / object; invalid when it is something else.
    Array array() const { return Array(*this); }
    Object object() const { return Object(*this); }

  private:
    explicit Document(std::string error) : error_(std::move(error)) {}
    explicit Document(Root root) : Element(root, root.get()) {}

    std::string error_;
};

}  // namespace KJson
