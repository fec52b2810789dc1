#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/php_engine.h"
#include "scry/scry_callback.h"
#include "scry/scry_function.h"
#include "support/zend/zend_values.h"

class ScryRequest;
class ScryTracedFunction;

// The native side of one PHP ScryPlugin object: the functions it traces with their
// callables, its running traced calls, and whether it is enabled. As a callback it is the
// trigger that setEnabledAfter() registers.
class ScryPlugin final : public ScryCallback, public std::enable_shared_from_this<ScryPlugin> {
  public:
    ScryPlugin(ScryRequest& request, zend_object* object, std::string pluginNamespace);
    ~ScryPlugin() override;

    ScryRequest& request() const { return request_; }
    const std::string& plugin_namespace() const { return namespace_; }
    // The PHP object, handed to callables as "extension".
    zval* object() { return object_.get(); }
    bool is_object(const zend_object* object) const { return Z_OBJ_P(object_.get()) == object; }

    void enable() { enabled_ = true; }
    void disable() { enabled_ = false; }
    bool enabled() const { return enabled_; }

    // Names may start with one backslash; it is not part of the name.
    bool traceFunction(std::string_view name, const zval* enter, const zval* leave);
    bool untraceFunction(std::string_view name);
    bool hasTraceFunction(std::string_view name) const;
    void setEnabledAfter(std::string_view name);

    void enterUserFunction(ScryFunction& function);
    void leaveUserFunction(const ScryFunction& function);
    // At request end: drops the traced functions and the running calls.
    void cleanup();

    // The enable trigger: enables the plugin once.
    bool operator()(ScryFunction& function) override;

    // The resource in the PHP object that points here; forgotten when the engine frees it.
    void bind(zend_resource* resource) { resource_ = resource; }
    void resource_freed() { resource_ = nullptr; }

  private:
    ScryRequest& request_;
    ZVal object_;
    std::string namespace_;
    bool enabled_ = false;
    ScryIdentMap<std::shared_ptr<ScryTracedFunction>> traced_;
    std::vector<std::shared_ptr<ScryTracedFunction>> callStack_;
    zend_resource* resource_ = nullptr;
};
