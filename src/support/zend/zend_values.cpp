/*
 * Out-of-line parts of the engine wrappers: taking a smart_str builder's string, and building or
 * moving owned values.
 */
#include "support/zend/zend_values.h"

#include <zend_smart_str.h>

ZendString ZendString::smartStrExtract(smart_str& builder, bool persistent) {
    if (!builder.s) return ZendString();
    smart_str_0(&builder);
    zend_string* result = builder.s;
    builder.s = nullptr;
    builder.a = 0;
    // The builder's allocation may differ from the one asked for; only then is the text copied and
    // the original reference dropped.
    if (persistent != static_cast<bool>(GC_FLAGS(result) & IS_STR_PERSISTENT)) {
        zend_string* copy = zend_string_init(ZSTR_VAL(result), ZSTR_LEN(result), persistent);
        zend_string_release(result);
        result = copy;
    }
    return adopt(result);
}

ZVal::ZVal(const ZendString& string) {
    if (string.get()) {
        ZVAL_STR_COPY(&value_, string.get());
    } else {
        ZVAL_EMPTY_STRING(&value_);
    }
}

ZVal::ZVal(const zval* value) {
    if (value) {
        ZVAL_COPY_DEREF(&value_, const_cast<zval*>(value));
    } else {
        ZVAL_UNDEF(&value_);
    }
}

ZVal& ZVal::operator=(ZVal&& other) noexcept {
    if (this != &other) {
        // The moved-from value is left undefined, so its destructor releases nothing twice.
        zval_ptr_dtor(&value_);
        value_ = other.value_;
        ZVAL_UNDEF(&other.value_);
    }
    return *this;
}
