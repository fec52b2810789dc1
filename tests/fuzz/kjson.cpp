// The JSON reader every configuration document goes through: parsing, then every
// accessor on every element of what was accepted.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "support/kjson.h"

namespace {

// Calls every scalar accessor with a fallback on each value, then descends into object members and
// array elements. Recursion is as deep as the nesting of the accepted document.
void walk(const KJson::Value& value) {
    (void)value.to_string("default");
    (void)value.to_int(-1);
    (void)value.to_number(-1.0);
    (void)value.to_bool(true);
    (void)value.is_null();
    // Every value is converted, not only objects: a non-object must give an invalid object, and an
    // object a valid one.
    const KJson::Object object = value.to_object();
    Fuzz::require(object.is_valid() == value.is_object(), "objects convert to objects only");
    std::size_t members = 0;
    object.for_each([&](const std::string& key, const KJson::Value& member) {
        ++members;
        Fuzz::require(object.contains(key) && object.value(key).is_valid(),
                      "every member is found by its key");
        walk(member);
    });
    // Counting in the callback and comparing with size() shows for_each neither skips nor repeats
    // members.
    Fuzz::require(members == object.size(), "for_each visits every member");
    const KJson::Array array = value.to_array();
    Fuzz::require(array.is_valid() == value.is_array(), "arrays convert to arrays only");
    for (std::size_t i = 0; i < array.size(); ++i)
        walk(array.at(i));
    // at(size()) is one past the last element and must give an invalid value rather than read
    // beyond the array.
    Fuzz::require(!array.at(array.size()).is_valid(), "nothing past the end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const KJson::Document document = KJson::Document::fromJson(Fuzz::text(data, size));
    Fuzz::require(document.is_valid() == document.error().empty(), "invalid exactly when there is an error");
    // Only an accepted document is walked; a rejected one is checked just for its error text.
    if (document.is_valid()) walk(document.root());
    return 0;
}
