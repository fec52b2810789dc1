/*
 * Builds in-memory value trees that stand in for engine values and exposes them to the templated
 * writer through TreeAccess, whose static functions take a const Node*. Each builder creates a
 * Node with a tag and only the fields for that kind; arrays hold ordered elements that own their
 * values. protect and unprotect toggle a visiting mark through const_cast, and is_protected also
 * honours a mark set by the engine, which is how the writer detects arrays it must not enter.
 * FixedStamps returns constant time and memory figures, so written checkpoints can be compared
 * byte for byte.
 */
#pragma once

// PHP-like values for the code-trace tests, read by the trace writer through TreeAccess.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codetrace/ct_format.h"

namespace ct_test {

struct Node;
using NodePtr = std::shared_ptr<Node>;

// Only the fields that match tag are read; the others stay zero.
struct Node {
    uint8_t tag = CT::Tag::kNull;
    int64_t integer = 0;
    double real = 0;
    std::string text;
    uint64_t classEntry = 0;
    uint32_t handle = 0;
    uint64_t resourceName = 0;
    uint64_t resource = 0;
    // Arrays: keys (string when `isString`) and elements; an element may refer back to an
    // array holding it, through `cycle`, which does not own it (a shared cycle would leak).
    struct Element {
        // Selects key when true, index when false.
        bool isString;
        int64_t index;
        std::string key;
        NodePtr value;
        const Node* cycle = nullptr;
    };
    std::vector<Element> elements;
    bool engineProtected = false;  // marked as being visited by the engine
    // Set while the writer is inside this array, through protect.
    bool visiting = false;
};

inline NodePtr null() {
    return std::make_shared<Node>();
}
inline NodePtr boolean(bool v) {
    auto n = null();
    n->tag = v ? CT::Tag::kTrue : CT::Tag::kFalse;
    return n;
}
inline NodePtr integer(int64_t v) {
    auto n = null();
    n->tag = CT::Tag::kLong;
    n->integer = v;
    return n;
}
inline NodePtr real(double v) {
    auto n = null();
    n->tag = CT::Tag::kDouble;
    n->real = v;
    return n;
}
inline NodePtr string(std::string v) {
    auto n = null();
    n->tag = CT::Tag::kString;
    n->text = std::move(v);
    return n;
}
inline NodePtr object(uint64_t classEntry, uint32_t handle) {
    auto n = null();
    n->tag = CT::Tag::kObject;
    n->classEntry = classEntry;
    n->handle = handle;
    return n;
}
inline NodePtr resource(uint64_t name, uint64_t address) {
    auto n = null();
    n->tag = CT::Tag::kResource;
    n->resourceName = name;
    n->resource = address;
    return n;
}
inline NodePtr tagged(uint8_t tag) {
    auto n = null();
    n->tag = tag;
    return n;
}
// A list [0 => items[0], 1 => items[1], ...].
inline NodePtr list(std::vector<NodePtr> items) {
    auto n = null();
    n->tag = CT::Tag::kArray;
    for (size_t i = 0; i < items.size(); ++i)
        n->elements.push_back({false, static_cast<int64_t>(i), {}, items[i]});
    return n;
}
// Integers 0..count-1 at keys 0..count-1, so key and value match at every position.
inline NodePtr range(int count) {
    std::vector<NodePtr> items;
    for (int i = 0; i < count; ++i)
        items.push_back(integer(i));
    return list(items);
}

struct TreeAccess {
    using Value = const Node*;
    static uint8_t tag(Value v) { return v->tag; }
    static int64_t integer(Value v) { return v->integer; }
    static double real(Value v) { return v->real; }
    static std::string_view text(Value v) { return v->text; }
    static uint64_t class_entry(Value v) { return v->classEntry; }
    static uint32_t handle(Value v) { return v->handle; }
    static uint64_t resource_name(Value v) { return v->resourceName; }
    static uint64_t resource(Value v) { return v->resource; }
    // The size is cut to 32 bits to match the writer's count fields.
    static uint32_t count(Value v) { return static_cast<uint32_t>(v->elements.size()); }
    static bool is_protected(Value v) { return v->engineProtected || v->visiting; }
    // Returns true only for the first protect, so an array already being visited is refused.
    static bool protect(Value v) { return !std::exchange(const_cast<Node*>(v)->visiting, true); }
    static void unprotect(Value v) { const_cast<Node*>(v)->visiting = false; }
    template <typename Visit>
    static void for_each(Value v, Visit&& visit) {
        for (const auto& element : v->elements) {
            // An element with no owned value passes its cycle pointer instead; a false return from
            // visit ends the walk at once.
            if (!visit(CT::Checkpoint::Key{element.isString, element.index, element.key},
                       element.value ? element.value.get() : element.cycle))
                return;
        }
    }
};

// Fixed stamps: 7 s 9 ns, 1000 bytes.
struct FixedStamps final : CT::Stamps {
    // These figures match stamps() and time_only() in the format tests.
    void now(int64_t& seconds, int32_t& nanoseconds) const override {
        seconds = 7;
        nanoseconds = 9;
    }
    int64_t memory() const override { return 1000; }
};

}  // namespace ct_test
