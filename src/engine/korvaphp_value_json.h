#pragma once

// PHP arrays and objects as JSON text for the daemon, read from the engine's own
// structures only: describing a value never runs the script's code.

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "core/php_engine.h"

#include <zend_smart_str_public.h>

namespace KorvaPHP {

// The JSON text of an array or object as the JSON encoder writes it with no options
// (public properties of objects, lists as JSON arrays), without ever calling
// jsonSerialize(), magic methods, property hooks, iterators or lazy-object initialisers.
// Nothing is described when a string is not UTF-8, a value contains itself, nests deeper
// than the encoder allows, is too large, or holds a resource or a pure enum case.
//
// Only engine memory is used while walking the value, so nothing is left behind
// should the engine bail out on its memory limit.
class ValueJson {
  public:
    static std::optional<std::string> of(const zval* value);

    // As the JSON encoder's default depth.
    static constexpr unsigned kMaxDepth = 512;
    // Graphs that share objects can grow far beyond their memory size; this cuts them short.
    static constexpr size_t kMaxValues = size_t{1} << 18;

  private:
    explicit ValueJson(smart_str& out) : out_(out) {}

    bool value(zval* value);
    bool scalar(zval* value);
    bool key(zend_string* name, zend_ulong index);
    bool array(HashTable* table, bool asObject);
    bool object(zend_object* object);
    bool declared_properties(zend_object* object);
    bool property_table(HashTable* properties);
    // Opens a container; false for a cycle or one level too many.
    bool enter(const void* container);
    void leave() { --depth_; }

    smart_str& out_;
    // The containers from the top value down to the one being written.
    std::array<const void*, kMaxDepth> path_{};
    unsigned depth_ = 0;
    size_t values_ = 0;
};

}  // namespace KorvaPHP
