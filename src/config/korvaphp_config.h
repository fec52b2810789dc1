#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "config/korvaphp_cache.h"
#include "support/kread_write_lock.h"
#include "support/kvariant.h"

namespace KorvaPHP {

// The daemon's configuration as this process sees it: namespaced values under one
// configuration id. The worker thread publishes new configurations through a
// transaction; the PHP thread reads them. Every id() also looks at the host's cache file,
// so a configuration that any process has received reaches all of them.
class Config {
  public:
    using Values = ConfRecords;
    static constexpr const char* kCacheFileName = ".quorix_config_cache";

    // Creates the process's store, replacing any earlier one, and loads the cache file
    // from `cacheDir` ("quorix.cache_dir"; empty selects the default directory).
    static bool minit(const std::string& cacheDir);
    static void mshutdown();
    // The store or null. Shared with the caller, so that a thread still using it cannot
    // see it destroyed by a concurrent mshutdown.
    static std::shared_ptr<Config> instance() { return s_instance.load(std::memory_order_acquire); }

    explicit Config(const std::string& cacheDir);
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    bool init();
    // The current id (0: none), after taking over a different one from the cache file.
    uint32_t id();
    // A copy of the value, or an empty value when the namespace or the name is missing.
    KVariant get_value(const std::string& namespaceName, const std::string& name);

    // Worker thread only, one transaction at a time.
    void transaction();
    void rollback();
    void set_id(uint32_t id);
    // The first value set for a name in a transaction is kept.
    void set_value(const std::string& namespaceName, const std::string& name, KVariant value);
    void commit();

    bool cache_enabled() const { return cache_.is_open(); }

    // PHP thread: while the process has no configuration, waits up to `limit` for the first
    // one the worker commits. Only the first call waits, so a process whose daemon does not
    // answer pays the wait once. True when there is a configuration.
    bool await_first(std::chrono::milliseconds limit);

  private:
    void dump(const char* title) const;

    Cache cache_;
    KReadWriteLock lock_;
    uint32_t id_ = 0;
    Values values_;
    uint32_t pendingId_ = 0;
    Values pendingValues_;

    std::mutex firstMutex_;
    std::condition_variable firstCommitted_;
    bool committed_ = false;  // under firstMutex_
    bool awaited_ = false;    // PHP thread only

    static std::atomic<std::shared_ptr<Config>> s_instance;
};

}  // namespace KorvaPHP
