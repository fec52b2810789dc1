#include "engine/korvaphp_value_json.h"

#include <algorithm>

#include <zend_enum.h>
#include <zend_smart_str.h>

// These headers have no C++ linkage blocks of their own.
extern "C" {
#include <ext/date/php_date.h>
#include <ext/json/php_json.h>
#include <ext/spl/spl_array.h>
}

namespace KorvaPHP {

namespace {

bool is_instance_of(const zend_object* object, zend_class_entry* ce) {
    return ce && instanceof_function(object->ce, ce);
}

}  // namespace

std::optional<std::string> ValueJson::of(const zval* value) {
    smart_str json = {};
    ValueJson writer(json);
    const bool written = writer.value(const_cast<zval*>(value));
    std::optional<std::string> text;
    if (written && json.s) text.emplace(ZSTR_VAL(json.s), ZSTR_LEN(json.s));
    smart_str_free(&json);
    return text;
}

bool ValueJson::value(zval* value) {
    if (++values_ > kMaxValues) return false;
    ZVAL_DEINDIRECT(value);
    ZVAL_DEREF(value);
    switch (Z_TYPE_P(value)) {
        case IS_ARRAY:
            return array(Z_ARRVAL_P(value), !zend_array_is_list(Z_ARRVAL_P(value)));
        case IS_OBJECT:
            return object(Z_OBJ_P(value));
        default:
            return scalar(value);
    }
}

bool ValueJson::scalar(zval* value) {
    switch (Z_TYPE_P(value)) {
        case IS_NULL:
            smart_str_appendl(&out_, "null", 4);
            return true;
        case IS_FALSE:
            smart_str_appendl(&out_, "false", 5);
            return true;
        case IS_TRUE:
            smart_str_appendl(&out_, "true", 4);
            return true;
        case IS_LONG:
            smart_str_append_long(&out_, Z_LVAL_P(value));
            return true;
        case IS_DOUBLE:
            // The encoder writes 0 where JSON has no number (INF, NAN).
            if (zend_finite(Z_DVAL_P(value))) {
                // The encoder's own form: shortest round trip by default, a lower-case exponent.
                char number[ZEND_DOUBLE_MAX_LENGTH];
                zend_gcvt(Z_DVAL_P(value), static_cast<int>(PG(serialize_precision)), '.', 'e', number);
                smart_str_appends(&out_, number);
            } else {
                smart_str_appendc(&out_, '0');
            }
            return true;
        case IS_STRING: {
            zend_string* escaped = php_json_encode_string(Z_STRVAL_P(value), Z_STRLEN_P(value), 0);
            if (!escaped) return false;  // not UTF-8
            smart_str_append(&out_, escaped);
            zend_string_release(escaped);
            return true;
        }
        default:  // resources and engine-internal types have no JSON form
            return false;
    }
}

bool ValueJson::key(zend_string* name, zend_ulong index) {
    if (name) {
        zend_string* escaped = php_json_encode_string(ZSTR_VAL(name), ZSTR_LEN(name), 0);
        if (!escaped) return false;
        smart_str_append(&out_, escaped);
        zend_string_release(escaped);
    } else {
        smart_str_appendc(&out_, '"');
        smart_str_append_unsigned(&out_, index);
        smart_str_appendc(&out_, '"');
    }
    smart_str_appendc(&out_, ':');
    return true;
}

bool ValueJson::enter(const void* container) {
    if (depth_ >= kMaxDepth) return false;
    const void* const* begin = path_.data();
    const void* const* end = begin + depth_;
    if (std::find(begin, end, container) != end) return false;
    path_[depth_++] = container;
    return true;
}

bool ValueJson::array(HashTable* table, bool asObject) {
    if (!enter(table)) return false;
    smart_str_appendc(&out_, asObject ? '{' : '[');
    bool first = true;
    zend_string* name;
    zend_ulong index;
    zval* element;
    ZEND_HASH_FOREACH_KEY_VAL(table, index, name, element) {
        if (Z_TYPE_P(element) == IS_INDIRECT && Z_TYPE_P(Z_INDIRECT_P(element)) == IS_UNDEF) continue;
        if (!first) smart_str_appendc(&out_, ',');
        first = false;
        if ((asObject && !key(name, index)) || !value(element)) return false;
    }
    ZEND_HASH_FOREACH_END();
    smart_str_appendc(&out_, asObject ? '}' : ']');
    leave();
    return true;
}

bool ValueJson::object(zend_object* object) {
    zend_class_entry* ce = object->ce;
    if (ce->ce_flags & ZEND_ACC_ENUM) {
        // A backed case is its value; a pure case has no JSON form.
        return ce->enum_backing_type != IS_UNDEF && value(zend_enum_fetch_case_value(object));
    }
    if (is_instance_of(object, spl_ce_ArrayObject) || is_instance_of(object, spl_ce_ArrayIterator)) {
        // Their storage, as the garbage collector sees it: the array (or object) they wrap,
        // reached without their offset or iterator methods.
        zval* storage = nullptr;
        int count = 0;
        object->handlers->get_gc(object, &storage, &count);
        if (count < 1 || !storage) return declared_properties(object);
        if (!enter(object)) return false;
        const bool written =
            Z_TYPE_P(storage) == IS_ARRAY ? array(Z_ARRVAL_P(storage), true) : value(storage);
        leave();
        return written;
    }
    if (is_instance_of(object, php_date_get_interface_ce()) && object->handlers->get_properties_for) {
        // Dates build their properties from their own fields, never from user code.
        HashTable* properties = object->handlers->get_properties_for(object, ZEND_PROP_PURPOSE_JSON);
        if (!properties) return declared_properties(object);
        if (!enter(object)) {
            zend_release_properties(properties);
            return false;
        }
        const bool written = property_table(properties);
        leave();
        zend_release_properties(properties);
        return written;
    }
    return declared_properties(object);
}

// The object's own property slots and table, read as they are: never through its handlers,
// which may call __get, property hooks or initialise a lazy object.
bool ValueJson::declared_properties(zend_object* object) {
    if (!enter(object)) return false;
    bool written = true;
    if (object->properties) {
        written = property_table(object->properties);
    } else {
        smart_str_appendc(&out_, '{');
        zend_class_entry* ce = object->ce;
        bool first = true;
        for (int slot = 0; written && slot < ce->default_properties_count; ++slot) {
            zend_property_info* info = ce->properties_info_table ? ce->properties_info_table[slot] : nullptr;
            if (!info || !(info->flags & ZEND_ACC_PUBLIC) || (info->flags & ZEND_ACC_STATIC)) continue;
            zval* property = OBJ_PROP(object, info->offset);
            if (Z_TYPE_P(property) == IS_UNDEF) continue;  // unset, uninitialised or lazy
            if (!first) smart_str_appendc(&out_, ',');
            first = false;
            written = key(info->name, 0) && value(property);
        }
        smart_str_appendc(&out_, '}');
    }
    leave();
    return written;
}

// A property table: declared properties point into the slots; names of protected and
// private ones start with a NUL byte and are left out.
bool ValueJson::property_table(HashTable* properties) {
    smart_str_appendc(&out_, '{');
    bool first = true;
    zend_string* name;
    zend_ulong index;
    zval* property;
    ZEND_HASH_FOREACH_KEY_VAL(properties, index, name, property) {
        zval* data = property;
        ZVAL_DEINDIRECT(data);
        if (Z_TYPE_P(data) == IS_UNDEF) continue;
        if (name && ZSTR_LEN(name) > 0 && ZSTR_VAL(name)[0] == '\0') continue;
        if (!first) smart_str_appendc(&out_, ',');
        first = false;
        if (!key(name, index) || !value(data)) return false;
    }
    ZEND_HASH_FOREACH_END();
    smart_str_appendc(&out_, '}');
    return true;
}

}  // namespace KorvaPHP
