// A configuration beyond the limits the cache file reader enforces is never written: every
// other process would find the file unreadable and lose its cache.
#include <gtest/gtest.h>

#include <string>

#include "cache_file_bytes.h"
#include "config/korvaphp_config.h"
#include "log_capture.h"

using namespace CacheFileBytes;
using KorvaPHP::Cache;
using KorvaPHP::Config;

namespace {

struct LimitCase {
    const char* name;
    std::size_t namespaces;
    std::size_t valuesEach;
    const char* logged;
};

TEST(ConfigCacheLimits, AConfigurationTheReaderWouldRefuseLeavesOtherProcessesTheirCache) {
    const LimitCase cases[] = {
        {"too many namespaces", Cache::kMaxNamespaces + 1, 1, "Too many CONF cache namespaces (1001)"},
        {"too many values", 1, Cache::kMaxValues + 1, "Too many CONF cache values (10001)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory directory;
        LogCapture log;
        Config received(directory.path());
        received.init();
        received.transaction();
        received.set_id(5);
        for (std::size_t n = 0; n < c.namespaces; ++n)
            for (std::size_t v = 0; v < c.valuesEach; ++v)
                received.set_value("ns" + std::to_string(n), "v" + std::to_string(v), KVariant(true));
        received.commit();
        EXPECT_TRUE(log.contains(1, c.logged));
        // The process that received it goes on with it.
        EXPECT_EQ(received.id(), 5u);
        EXPECT_TRUE(received.get_value("ns0", "v0").asBool());

        Config other(directory.path());
        other.init();
        EXPECT_TRUE(other.cache_enabled());
        EXPECT_EQ(other.id(), 0u);
    }
}

}  // namespace
