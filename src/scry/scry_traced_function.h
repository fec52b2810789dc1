#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/php_engine.h"
#include "scry/scry_callback.h"
#include "support/zend/zend_values.h"

class ScryFunction;
class ScryPlugin;

// One function traced by one plugin: owns the callbacks made for it and, per running traced
// call, the storage array that the plugin's callables fill and that is reported when the
// call ends.
class ScryTracedFunction {
  public:
    ScryTracedFunction(ScryPlugin& plugin, std::string name);
    ~ScryTracedFunction();
    ScryTracedFunction(const ScryTracedFunction&) = delete;
    ScryTracedFunction& operator=(const ScryTracedFunction&) = delete;

    ScryPlugin& plugin() const { return plugin_; }
    const std::string& name() const { return name_; }
    bool bound() const { return function_ != nullptr; }

    // Binds the record to the function it traces, at the function's first entry.
    void setFunction(ScryFunction& function);
    void addCallback(std::shared_ptr<ScryCallback> callback);

    // The innermost storage entry (a PHP reference to an array), or null.
    zval* storage() { return storage_.empty() ? nullptr : &storage_.back(); }
    void pushStorage();
    void popStorage();
    // Sends the innermost storage entry as SCRY_STORAGE.
    void reportStorage();

  private:
    ScryPlugin& plugin_;
    std::string name_;
    std::shared_ptr<ScryFunction> function_;
    std::vector<std::shared_ptr<ScryCallback>> callbacks_;
    std::vector<zval> storage_;
};

// Calls one PHP callable of a plugin with the call context and the storage of the call.
class ScryPhpCallback final : public ScryCallback {
  public:
    ScryPhpCallback(ScryTracedFunction& traced, const zval* callable);
    bool operator()(ScryFunction& function) override;

  private:
    ScryTracedFunction& traced_;
    ZVal callable_;
};
