#pragma once

// Owning and borrowing wrappers over the engine's value types. Each owner keeps
// the engine's reference count right; none of them copies text.

#include <cstring>
#include <string_view>
#include <utility>

#include "core/php_engine.h"

// Owner of one reference to a reference-counted engine value.
class ZendRefCounted {
  public:
    ZendRefCounted() = default;
    ZendRefCounted(ZendRefCounted&& other) noexcept : counted_(std::exchange(other.counted_, nullptr)) {}

  protected:
    explicit ZendRefCounted(zend_refcounted* counted) : counted_(counted) {}
    ~ZendRefCounted() = default;

    zend_refcounted* counted_ = nullptr;
};

class ZendString : public ZendRefCounted {
  public:
    ZendString() = default;
    ZendString(const ZendString& other) : ZendString(other.get(), true) {}
    ZendString(ZendString&& other) noexcept = default;
    // Shares `string`, taking a new reference when `addRef` (else adopting the caller's).
    ZendString(zend_string* string, bool addRef)
        : ZendRefCounted(reinterpret_cast<zend_refcounted*>(string)) {
        if (string && addRef) zend_string_copy(string);
    }
    // A new engine string with a copy of the text.
    ZendString(const char* text, size_t length, bool persistent = false)
        : ZendString(zend_string_init(text, length, persistent), false) {}
    explicit ZendString(std::string_view text, bool persistent = false)
        : ZendString(text.data(), text.size(), persistent) {}
    ~ZendString() { release(); }

    static ZendString adopt(zend_string* owned) { return ZendString(owned, false); }
    // Ends the builder and takes its string (empty when nothing was appended).
    static ZendString smartStrExtract(smart_str& builder, bool persistent);

    ZendString& operator=(const ZendString& other) { return *this = ZendString(other); }
    ZendString& operator=(ZendString&& other) noexcept {
        if (this != &other) {
            release();
            counted_ = std::exchange(other.counted_, nullptr);
        }
        return *this;
    }
    ZendString& operator=(zend_string* string) { return *this = ZendString(string, true); }
    ZendString& operator=(std::string_view text) { return *this = ZendString(text); }

    zend_string* get() const { return reinterpret_cast<zend_string*>(counted_); }
    bool empty() const { return !counted_ || ZSTR_LEN(get()) == 0; }
    size_t length() const { return counted_ ? ZSTR_LEN(get()) : 0; }
    const char* c_str() const { return counted_ ? ZSTR_VAL(get()) : ""; }
    std::string_view view() const { return {c_str(), length()}; }
    int compare(const char* text) const { return std::strcmp(c_str(), text); }

  private:
    void release() {
        if (counted_) zend_string_release(get());
        counted_ = nullptr;
    }
};

// An owned engine value.
class ZVal {
  public:
    ZVal() { ZVAL_UNDEF(&value_); }
    explicit ZVal(const ZendString& string);
    // Copies `value` (taking a reference), dereferencing PHP references.
    explicit ZVal(const zval* value);
    ZVal(ZVal&& other) noexcept : value_(other.value_) { ZVAL_UNDEF(&other.value_); }
    ZVal& operator=(ZVal&& other) noexcept;
    ZVal(const ZVal&) = delete;
    ZVal& operator=(const ZVal&) = delete;
    ~ZVal() { zval_ptr_dtor(&value_); }

    bool undefined() const { return Z_TYPE(value_) == IS_UNDEF; }
    zval* get() { return &value_; }
    const zval* get() const { return &value_; }

  private:
    zval value_;
};

// A borrowed engine array; empty when there is none.
class ZendArray {
  public:
    ZendArray() = default;
    explicit ZendArray(HashTable* array) : array_(array) {}

    bool empty() const { return !array_ || zend_hash_num_elements(array_) == 0; }
    HashTable* get() const { return array_; }
    // The element under a string key, or null when missing.
    zval* at(const char* key, size_t length) const {
        return array_ ? zend_hash_str_find(array_, key, length) : nullptr;
    }
    zval* at(std::string_view key) const { return at(key.data(), key.size()); }

  private:
    HashTable* array_ = nullptr;
};
