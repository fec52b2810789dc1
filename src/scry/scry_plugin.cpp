/*
 * Keeps one plugin's traced functions and its stack of running traced calls, and registers their
 * callables with the request. traceFunction() makes a shared ScryTracedFunction record per name
 * and hands its enter and leave callbacks to the ScryRequest. enterUserFunction() binds the record
 * to the function on its first call, pushes the record's storage and pushes the record onto
 * callStack_. leaveUserFunction() reports and pops them innermost first. Enabling gates entering
 * and reporting, and setEnabledAfter() registers the plugin itself as an enter callback whose call
 * enables it.
 */
#include "scry/scry_plugin.h"

#include "core/korvaphp_globals.h"
#include "engine/korvaphp_exec_handler.h"
#include "engine/korvaphp_request.h"
#include "scry/scry_request.h"
#include "scry/scry_traced_function.h"
#include "support/klogger.h"

namespace {

std::string_view without_leading_backslash(std::string_view name) {
    if (name.starts_with('\\')) name.remove_prefix(1);
    return name;
}

ZVal object_value(zend_object* object) {
    zval value;
    ZVAL_OBJ(&value, object);
    return ZVal(&value);
}

// Null, undefined and PHP null all count as no callable, so either enter or leave may be left out,
// but not both.
bool defined(const zval* callable) {
    return callable && Z_TYPE_P(callable) != IS_UNDEF && Z_TYPE_P(callable) != IS_NULL;
}

}  // namespace

ScryPlugin::ScryPlugin(ScryRequest& request, zend_object* object, std::string pluginNamespace)
    : request_(request), object_(object_value(object)), namespace_(std::move(pluginNamespace)) {
    KLOG(3, "Created Scry plugin {}", namespace_);
}

ScryPlugin::~ScryPlugin() {
    // The PHP object may outlive the plugin: its resource must not lead here any more.
    if (resource_) resource_->ptr = nullptr;
    callStack_.clear();
    traced_.clear();
}

bool ScryPlugin::traceFunction(std::string_view given, const zval* enter, const zval* leave) {
    KLOG(3, "ScryPlugin::traceFunction({})", given);
    if (!defined(enter) && !defined(leave)) {
        KLOG(1, "Adding a traced function without callables");
        return false;
    }
    const std::string name(without_leading_backslash(given));
    if (traced_.contains(name)) {
        KLOG(1, "The function {} is already traced", name);
        return false;
    }
    // An untraced record may still be running; its name is refused until every call of it has left
    // the stack.
    for (const auto& running : callStack_) {
        if (running->name() == name) {
            KLOG(1, "The function {} has been traced and callables are still active", name);
            return false;
        }
    }
    auto record = std::make_shared<ScryTracedFunction>(*this, name);
    traced_.emplace(name, record);
    if (defined(enter)) {
        auto callback = std::make_shared<ScryPhpCallback>(*record, enter);
        record->addCallback(callback);
        request_.addEnterCallback(name, callback);
    }
    if (defined(leave)) {
        auto callback = std::make_shared<ScryPhpCallback>(*record, leave);
        record->addCallback(callback);
        request_.addLeaveCallback(name, callback);
    }
    KLOG(3, "The function {} is now traced", name);
    return true;
}

bool ScryPlugin::untraceFunction(std::string_view given) {
    KLOG(5, "ScryPlugin::untraceFunction({})", given);
    const std::string_view name = without_leading_backslash(given);
    const auto found = traced_.find(name);
    if (found == traced_.end()) {
        KLOG(1, "The function {} is not traced", name);
        return false;
    }
    // A call that runs keeps the record (and its leave callables) until it leaves.
    traced_.erase(found);
    KLOG(3, "The function {} is no more traced", name);
    return true;
}

bool ScryPlugin::hasTraceFunction(std::string_view name) const {
    return traced_.contains(without_leading_backslash(name));
}

void ScryPlugin::setEnabledAfter(std::string_view name) {
    request_.addEnterCallback(std::string(without_leading_backslash(name)), shared_from_this());
}

bool ScryPlugin::operator()(ScryFunction&) {
    KLOG(4, "ScryPlugin {} enable trigger function called", namespace_);
    enabled_ = true;
    return false;
}

void ScryPlugin::enterUserFunction(ScryFunction& function) {
    // A disabled plugin pushes nothing, so the matching leave finds another name, or an empty
    // stack, and pops nothing either.
    if (!enabled_ || traced_.empty()) return;
    const auto found = traced_.find(function.ident());
    if (found == traced_.end()) return;
    const std::shared_ptr<ScryTracedFunction>& record = found->second;
    if (!record->bound()) record->setFunction(function);
    KLOG(4, "Entering traced function {}", function.ident().text);
    record->pushStorage();
    callStack_.push_back(record);
}

void ScryPlugin::leaveUserFunction(const ScryFunction& function) {
    // Only the innermost running traced call is matched, by name: a leave of a call that was never
    // pushed leaves the stack as it is.
    if (callStack_.empty() || callStack_.back()->name() != function.ident().text) return;
    KLOG(4, "Leaving traced function {}", function.ident().text);
    // Held here: popping the stack may end the record (untraced while it ran).
    const std::shared_ptr<ScryTracedFunction> record = callStack_.back();
    // With a bailout pending nothing is reported, but the storage is still popped so that the
    // stack stays balanced with the enters.
    if (enabled_ && !request_.request().globals().execHandler().bailout_pending()) record->reportStorage();
    record->popStorage();
    callStack_.pop_back();
}

void ScryPlugin::cleanup() {
    traced_.clear();
    if (!callStack_.empty()) {
        KLOG(1, "Scry plugin cleanup with traced functions in the call stack");
        callStack_.clear();
    }
}
