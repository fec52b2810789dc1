#include "monitor/monitor_function_matcher.h"

#include <algorithm>

#include <re2/re2.h>
#include <re2/set.h>

#include "support/klogger.h"

namespace Monitor {

namespace {

// What one combined set may take to compile and run; a bigger set is split in two.
constexpr int64_t kSetMemory = int64_t{64} << 20;
// Decisions kept before they are all dropped: idents of eval'd code or of closures can
// keep coming in a long-running process.
constexpr size_t kMaxDecisions = size_t{1} << 16;

re2::RE2::Options options(int64_t memory) {
    re2::RE2::Options result;
    result.set_log_errors(false);
    result.set_max_mem(memory);
    return result;
}

}  // namespace

// Expressions `first` to `first + count - 1`, compiled together; when the set cannot run
// (its automaton ran out of memory) each expression is tried alone, compiled on first need.
struct FunctionMatcher::Group {
    size_t first = 0;
    std::vector<std::string> expressions;
    std::unique_ptr<re2::RE2::Set> set;
    std::vector<std::unique_ptr<re2::RE2>> alone;
    bool warned = false;

    void match(std::string_view ident, std::vector<size_t>& out) {
        const re2::StringPiece text(ident.data(), ident.size());
        std::vector<int> found;
        re2::RE2::Set::ErrorInfo error{};
        if (set->Match(text, &found, &error) || error.kind == re2::RE2::Set::kNoError) {
            for (const int index : found)
                out.push_back(first + static_cast<size_t>(index));
            return;
        }
        if (!warned) {
            KLOG(1,
                 "Function rule expressions {} to {} are matched one by one; together they need more memory",
                 first, first + expressions.size() - 1);
            warned = true;
        }
        if (alone.empty()) alone.resize(expressions.size());
        for (size_t i = 0; i < expressions.size(); ++i) {
            if (!alone[i]) alone[i] = std::make_unique<re2::RE2>(expressions[i], options(kSetMemory));
            if (re2::RE2::FullMatch(text, *alone[i])) out.push_back(first + i);
        }
    }
};

FunctionMatcher::FunctionMatcher() = default;
FunctionMatcher::~FunctionMatcher() = default;

std::string FunctionMatcher::parse_error(const std::string& expression) {
    // Adding to a set parses the expression without compiling it.
    re2::RE2::Set probe(options(kSetMemory), re2::RE2::ANCHOR_BOTH);
    std::string error;
    return probe.Add(expression, &error) < 0 ? error : std::string();
}

std::vector<FunctionMatcher::Refused> FunctionMatcher::assign(const std::vector<std::string>& expressions) {
    groups_.clear();
    decisions_.clear();
    size_ = expressions.size();
    std::vector<Refused> refused;
    if (!expressions.empty()) add_group(expressions, 0, expressions.size(), refused);
    return refused;
}

void FunctionMatcher::add_group(const std::vector<std::string>& expressions, size_t first, size_t count,
                                std::vector<Refused>& refused) {
    auto group = std::make_unique<Group>();
    group->first = first;
    group->set = std::make_unique<re2::RE2::Set>(options(kSetMemory), re2::RE2::ANCHOR_BOTH);
    bool added = true;
    std::string error;
    for (size_t i = first; i < first + count && added; ++i)
        added = group->set->Add(expressions[i], &error) >= 0;
    if (added && group->set->Compile()) {
        group->expressions.assign(expressions.begin() + static_cast<ptrdiff_t>(first),
                                  expressions.begin() + static_cast<ptrdiff_t>(first + count));
        groups_.push_back(std::move(group));
        return;
    }
    if (count == 1) {
        refused.push_back({first, added ? "pattern too large - compile failed" : error});
        return;
    }
    add_group(expressions, first, count / 2, refused);
    add_group(expressions, first + count / 2, count - count / 2, refused);
}

const std::vector<size_t>& FunctionMatcher::matches(std::string_view ident) {
    if (const auto known = decisions_.find(ident); known != decisions_.end()) return known->second;
    if (decisions_.size() >= kMaxDecisions) decisions_.clear();
    std::vector<size_t> found;
    for (const auto& group : groups_)
        group->match(ident, found);
    std::sort(found.begin(), found.end());
    return decisions_.emplace(std::string(ident), std::move(found)).first->second;
}

}  // namespace Monitor
