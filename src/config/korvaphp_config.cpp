/*
 * Holds this process's configuration in memory and keeps it in step with the host cache file.
 * minit builds a store, loads any cached configuration with a nonzero id and publishes it for
 * instance(). The worker thread fills pendingId_ and pendingValues_ between transaction() and
 * commit(). commit swaps them in under lock_, writes them to the cache and wakes await_first.
 * Readers use id(), which takes over a newer id from the cache, and get_value under the shared
 * lock.
 */
#include "config/korvaphp_config.h"

#include <unistd.h>

#include "support/klogger.h"

namespace KorvaPHP {

std::atomic<std::shared_ptr<Config>> Config::s_instance;

bool Config::minit(const std::string& cacheDir) {
    auto config = std::make_shared<Config>(cacheDir);
    config->init();
    s_instance.store(std::move(config), std::memory_order_release);
    return true;
}

void Config::mshutdown() {
    KLOG(3, "[uid: {}] CONF done", getuid());
    s_instance.store(nullptr, std::memory_order_release);
}

Config::Config(const std::string& cacheDir) : cache_(kCacheFileName, cacheDir) {}

bool Config::init() {
    KLOG(3, "[uid: {}] CONF init", getuid());
    if (!cache_.is_open()) return true;
    uint32_t cachedId = 0;
    Values cachedValues;
    // Id 0 means the file holds no configuration, so the store starts empty.
    if (!cache_.get_records(cachedId, cachedValues) || cachedId == 0) return true;
    KWriteGuard<KReadWriteLock> guard(lock_);
    if (!guard.locked()) return true;
    id_ = cachedId;
    values_ = std::move(cachedValues);
    KLOG(2, "Using cached CONF with ID {}", id_);
    return true;
}

uint32_t Config::id() {
    {
        KReadGuard<KReadWriteLock> guard(lock_);
        if (!guard.locked()) return 0;
        // The cache serialises its own file access, so both threads may be here at once.
        if (!cache_.is_open()) return id_;
        const uint32_t cachedId = cache_.conf_id();
        // A cache id of 0, from an emptied or unreadable file, never replaces the id held in
        // memory.
        if (cachedId == id_ || cachedId == 0) return id_;
    }
    // The read lock is released before the write lock is taken, so the cache is read again below.
    KWriteGuard<KReadWriteLock> guard(lock_);
    if (!guard.locked()) return 0;
    uint32_t cachedId = 0;
    Values cachedValues;
    // The other thread may have taken the same configuration in between.
    if (cache_.get_records(cachedId, cachedValues) && cachedId != 0 && cachedId != id_) {
        id_ = cachedId;
        values_ = std::move(cachedValues);
        KLOG(2, "Applied new CONF with ID {} from the cache", id_);
    }
    return id_;
}

KVariant Config::get_value(const std::string& namespaceName, const std::string& name) {
    KReadGuard<KReadWriteLock> guard(lock_);
    if (!guard.locked()) return KVariant();
    const auto space = values_.find(namespaceName);
    if (space == values_.end()) return KVariant();
    const auto value = space->second.find(name);
    return value == space->second.end() ? KVariant() : value->second;
}

void Config::transaction() {
    pendingId_ = 0;
    pendingValues_.clear();
}

void Config::rollback() {
    transaction();
}

void Config::set_id(uint32_t id) {
    KLOG(3, "[uid: {}] CONF ID {}", getuid(), id);
    pendingId_ = id;
}

void Config::set_value(const std::string& namespaceName, const std::string& name, KVariant value) {
    // emplace leaves an existing entry, which is why the first value set for a name is kept.
    pendingValues_[namespaceName].emplace(name, std::move(value));
}

void Config::commit() {
    KLOG(3, "Commit new CONF with ID {}", pendingId_);
    uint32_t applied;
    {
        KWriteGuard<KReadWriteLock> guard(lock_);
        if (!guard.locked()) return;
        // The whole configuration goes to the log once per id: where it enters the host,
        // not again in every process that takes it over from the cache.
        const bool dumpIt =
            KLogger::enabled(4) && pendingId_ != id_ && !(cache_.is_open() && cache_.conf_id() == pendingId_);
        id_ = pendingId_;
        values_ = std::move(pendingValues_);
        // The moved-from map is cleared so that the next transaction starts from an empty map.
        pendingValues_.clear();
        // A failed write closes the cache for good but keeps the new configuration.
        if (cache_.is_open()) cache_.set_records(id_, values_);
        if (dumpIt) dump("New configuration");
        applied = id_;
    }
    KLOG(2, "Applied new CONF with ID {}", applied);
    {
        const std::lock_guard<std::mutex> guard(firstMutex_);
        // Set under firstMutex_ so that a waiter's predicate check cannot miss the notification.
        committed_ = true;
    }
    firstCommitted_.notify_all();
}

bool Config::await_first(std::chrono::milliseconds limit) {
    if (id() != 0) return true;
    if (awaited_) return false;
    // Set before the wait, so a later call without a configuration returns false at once.
    awaited_ = true;
    KLOG(3, "Waiting up to {} ms for the first configuration", limit.count());
    std::unique_lock<std::mutex> lock(firstMutex_);
    if (!firstCommitted_.wait_for(lock, limit, [this] { return committed_; })) {
        KLOG(2, "No configuration arrived within {} ms", limit.count());
        return false;
    }
    return true;
}

void Config::dump(const char* title) const {
    KLOG(4, "{}:", title);
    for (const auto& [namespaceName, values] : values_) {
        KLOG(4, "\tnamespace: '{}'", namespaceName);
        for (const auto& [name, value] : values)
            KLOG(4, "\t\t{} = {}", LogWhole{name}, LogWhole{value.toString()});
    }
}

}  // namespace KorvaPHP
