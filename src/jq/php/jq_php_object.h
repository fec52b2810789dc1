#pragma once

// The bridge between the Job Queue's PHP classes and their native objects: every PHP
// object carries one owned native object, and every method turns a JQ::Exception into
// the PHP exception of its kind, named after the method.
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/php_engine.h"
#include "jq/jq_exception.h"

namespace KorvaPHP::JQ::Php {

// Throws the PHP exception class of `kind` with the text "Method(): text".
void throw_php_exception(Error kind, const char* text, const zend_execute_data* execute_data);
void throw_php_exception(const Exception& error, const zend_execute_data* execute_data);

// Runs a method's work; whatever it throws becomes a PHP exception, nothing reaches the engine.
template <typename Body>
void jq_call(zend_execute_data* execute_data, Body&& body) noexcept {
    try {
        body();
    } catch (const Exception& error) {
        throw_php_exception(error, execute_data);
    } catch (const std::exception& error) {
        throw_php_exception(Error{}, error.what(), execute_data);
    }
}

// Getter results. An absent optional value returns null.
inline void return_text(zval* return_value, std::string_view text) {
    RETVAL_STRINGL(text.data(), text.size());
}
template <typename Text>
void return_text(zval* return_value, const std::optional<Text>& text) {
    if (text) return_text(return_value, *text);
}
template <typename Number>
requires std::is_integral_v<Number> || std::is_enum_v<Number>
void return_long(zval* return_value, Number number) {
    RETVAL_LONG(static_cast<zend_long>(number));
}
template <typename Number>
void return_long(zval* return_value, const std::optional<Number>& number) {
    if (number) return_long(return_value, *number);
}

template <typename Native>
struct Holder {
    Native* native;
    zend_object std;
};

// A PHP class whose objects own a `Traits::Native`, made by `Traits::make()` and
// copied by `Traits::copy()` when the object is cloned.
template <typename Traits>
class PhpClass {
  public:
    using Native = typename Traits::Native;
    using Object = Holder<Native>;

    static void bind(zend_class_entry* entry, bool cloneable = true) {
        classEntry_ = entry;
        entry->create_object = create;
        std::memcpy(&handlers_, &std_object_handlers, sizeof handlers_);
        handlers_.offset = XtOffsetOf(Object, std);
        handlers_.free_obj = free;
        handlers_.clone_obj = cloneable ? clone : nullptr;
    }
    static zend_class_entry* entry() { return classEntry_; }

    // The native object behind `object`; throws when it could not be made.
    static Native& native(zend_object* object) {
        Native* native = holder(object)->native;
        if (!native) throw Exception(Error::NotInitialized, "The object is not properly initialized");
        return *native;
    }
    static Native& native(zval* object) { return native(Z_OBJ_P(object)); }
    static Native& self(zend_execute_data* execute_data) { return native(Z_OBJ(EX(This))); }

    // A new PHP object of this class in `out`, owning `native`.
    static void wrap(zval* out, std::unique_ptr<Native> native) {
        object_init_ex(out, classEntry_);
        Object* object = holder(Z_OBJ_P(out));
        delete object->native;
        object->native = native.release();
    }

  private:
    static Object* holder(zend_object* object) {
        return reinterpret_cast<Object*>(reinterpret_cast<char*>(object) - XtOffsetOf(Object, std));
    }

    static zend_object* create(zend_class_entry* type) {
        auto* object = static_cast<Object*>(zend_object_alloc(sizeof(Object), type));
        object->native = nullptr;
        zend_object_std_init(&object->std, type);
        object_properties_init(&object->std, type);
        object->std.handlers = &handlers_;
        try {
            object->native = Traits::make();
        } catch (const std::bad_alloc&) {
            // Left empty: every method then reports the object as not initialised.
        }
        return &object->std;
    }

    static void free(zend_object* object) {
        delete holder(object)->native;
        holder(object)->native = nullptr;
        zend_object_std_dtor(object);
    }

    static zend_object* clone(zend_object* original) {
        zend_object* copy = create(original->ce);
        Object* target = holder(copy);
        if (const Native* source = holder(original)->native) {
            try {
                Native* cloned = Traits::copy(*source);
                delete target->native;
                target->native = cloned;
            } catch (const std::bad_alloc&) {
                // The copy keeps its fresh native object.
            }
        }
        zend_objects_clone_members(copy, original);
        return copy;
    }

    static inline zend_class_entry* classEntry_ = nullptr;
    static inline zend_object_handlers handlers_;
};

// Traits of a class whose native type is copied by its copy constructor.
template <typename Type>
struct ValueTraits {
    using Native = Type;
    static Native* make() { return new Native(); }
    static Native* copy(const Native& original) { return new Native(original); }
};

// Traits of one concrete class behind a polymorphic native type.
template <typename Base, typename Concrete>
struct PolymorphicTraits {
    using Native = Base;
    static Native* make() { return new Concrete(); }
    static Native* copy(const Native& original) { return original.get_clone().release(); }
};

}  // namespace KorvaPHP::JQ::Php
