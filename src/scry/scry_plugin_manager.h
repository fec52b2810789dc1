#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/php_engine.h"

class ScryFunction;
class ScryPlugin;
class ScryRequest;

// The plugins of one collected request: loads every "scry.php" below
// "quorix.scry.plugin_dir" at request start, binds the PHP ScryPlugin objects those files
// (or the script) make to their native plugins, passes them each user call, and drops them
// at request end.
class ScryPluginManager {
  public:
    explicit ScryPluginManager(ScryRequest& request);
    ~ScryPluginManager();
    ScryPluginManager(const ScryPluginManager&) = delete;
    ScryPluginManager& operator=(const ScryPluginManager&) = delete;

    // Registers the resource type that binds PHP objects to plugins.
    static bool minit(int moduleNumber);

    bool rinit();
    bool rshutdown();
    void loadPlugins(const std::string& directory);
    void loadPlugin(const std::string& path) const;

    ScryPlugin* createPluginInstance(zend_object* object, std::string_view pluginNamespace);
    // The plugin `object` is bound to, or null (unbound, or its plugin already dropped).
    static ScryPlugin* getPluginInstance(zend_object* object);

    bool empty() const { return plugins_.empty(); }
    void enterUserFunction(ScryFunction& function);
    void leaveUserFunction(const ScryFunction& function);
    void cleanup();

  private:
    ScryRequest& request_;
    std::vector<std::shared_ptr<ScryPlugin>> plugins_;
};
