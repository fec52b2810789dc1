/*
 * Keeps a process-wide list of features sorted by rank and drives their module start, stop and
 * per-request objects. Static Registration objects fill the list while the library loads, so the
 * order is fixed before any engine call. minit marks each feature it starts, and mshutdown and
 * create_requests act only on the marked ones. Because of this, a start-up that stops part way
 * still shuts down, in reverse order, exactly the features that did start.
 */
#include "core/korvaphp_features.h"

#include <algorithm>

#include "engine/korvaphp_feature_request.h"

namespace KorvaPHP {

namespace {

struct Entry {
    FeatureRank rank;
    std::unique_ptr<Feature> feature;
    bool started = false;
};

// Filled by static registrations while the library loads, before any engine call.
std::vector<Entry>& registry() {
    // A function-local static, so registrations from other translation units never see it
    // unconstructed, whatever the static init order.
    static std::vector<Entry> entries;
    return entries;
}

}  // namespace

Features::Registration::Registration(FeatureRank rank, std::unique_ptr<Feature> feature) {
    auto& entries = registry();
    // upper_bound puts a new entry after any with the same rank; two features of equal rank keep
    // their registration order.
    const auto at =
        std::upper_bound(entries.begin(), entries.end(), rank,
                         [](FeatureRank wanted, const Entry& entry) { return wanted < entry.rank; });
    entries.insert(at, Entry{rank, std::move(feature)});
}

bool Features::minit(int type, int moduleNumber) {
    for (Entry& entry : registry()) {
        // Cleared before the enabled check, so a disabled feature is never stopped or asked for a
        // request object.
        entry.started = false;
        if (!entry.feature->enabled()) continue;
        // The first failing feature ends the loop; features before it stay marked started, and
        // later ones are never tried.
        if (!entry.feature->minit(type, moduleNumber)) return false;
        entry.started = true;
    }
    return true;
}

void Features::mshutdown(int type, int moduleNumber) {
    auto& entries = registry();
    // Reverse iteration stops the latest-ranked feature first, mirroring minit.
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        if (!entry->started) continue;
        entry->feature->mshutdown(type, moduleNumber);
        entry->started = false;
    }
}

std::vector<std::unique_ptr<FeatureRequest>> Features::create_requests(Request& request) {
    std::vector<std::unique_ptr<FeatureRequest>> requests;
    for (Entry& entry : registry()) {
        if (!entry.started) continue;
        // A null result means the feature has no per-request work and is simply left out of the
        // list.
        if (auto created = entry.feature->create_request(request)) requests.push_back(std::move(created));
    }
    return requests;
}

}  // namespace KorvaPHP
