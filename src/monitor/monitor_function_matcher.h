#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace re2 {
class RE2;
}

namespace Monitor {

// Which of many regular expressions match a function's ident as a whole. The
// expressions are compiled together into combined sets, so that an ident is matched
// against all of them in one pass, and each decision is kept: an ident seen before
// costs a lookup, however many expressions there are.
class FunctionMatcher {
  public:
    // An expression too big for the engine, which matches nothing.
    struct Refused {
        size_t index;
        std::string error;
    };

    FunctionMatcher();
    ~FunctionMatcher();
    FunctionMatcher(const FunctionMatcher&) = delete;
    FunctionMatcher& operator=(const FunctionMatcher&) = delete;

    // The engine's complaint about `expression`, empty when it parses.
    static std::string parse_error(const std::string& expression);

    // Replaces the expressions (numbered by their position) and forgets every decision.
    // Expressions must parse; those that cannot be compiled even alone are returned.
    std::vector<Refused> assign(const std::vector<std::string>& expressions);
    // The numbers of the expressions that match `ident` whole, in ascending order.
    const std::vector<size_t>& matches(std::string_view ident);

    size_t size() const { return size_; }

  private:
    struct Group;
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
    };

    void add_group(const std::vector<std::string>& expressions, size_t first, size_t count,
                   std::vector<Refused>& refused);

    std::vector<std::unique_ptr<Group>> groups_;
    std::unordered_map<std::string, std::vector<size_t>, Hash, std::equal_to<>> decisions_;
    size_t size_ = 0;
};

}  // namespace Monitor
