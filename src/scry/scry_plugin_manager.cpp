/*
 * Loads a request's plugin files and owns the native plugins that their PHP objects bind to.
 * minit() registers a resource type and the call and error observers. rinit() runs every scry.php
 * under the plugin directory inside a PluginSandbox with tracing off, each file in its own
 * variable table. createPluginInstance() keeps the plugin in plugins_ and stores a resource
 * pointing to it in the object's _objectData property. getPluginInstance() follows that resource
 * back and checks that the plugin names the same object. User calls are passed to every plugin in
 * order, and rshutdown() drops them all.
 */
#include "scry/scry_plugin_manager.h"

#include "engine/korvaphp_request.h"
#include "scry/scry_call_context.h"
#include "scry/scry_page_destructors.h"
#include "scry/scry_plugin.h"
#include "scry/scry_plugin_sandbox.h"
#include "scry/scry_request.h"
#include "scry/scry_settings.h"
#include "support/klogger.h"
#include "support/kutils.h"

namespace {

constexpr const char* kResourceName = "Internal ScryPlugin Data";
constexpr std::string_view kBindingProperty = "_objectData";
constexpr const char* kPluginFileName = "scry.php";

// Stays -1 until minit(); before then getPluginInstance() binds nothing.
int plugin_resource_type = -1;

// The resource never owns the plugin: freeing it only cuts the link both ways.
void free_scry_data_resource(zend_resource* resource) {
    auto* plugin = static_cast<ScryPlugin*>(resource->ptr);
    KLOG(5, "free_scry_data_resource({} -> {})", static_cast<const void*>(resource),
         static_cast<const void*>(plugin));
    // Cut on both sides, so that neither the plugin's destructor nor a later lookup through
    // zend_fetch_resource reaches the other.
    if (plugin) plugin->resource_freed();
    resource->ptr = nullptr;
}

// Runs a plugin file as the engine runs a script, but with variables of its own: the
// script's global variables are not the plugins' to see or leave behind.
void execute_with_own_variables(zend_op_array* opArray) {
    zval result;
    ZVAL_UNDEF(&result);
    zend_array* variables = zend_new_array(8);
    // Pushed as top-level code that has a symbol table of its own, so the file's global variables
    // live in `variables`, not in the script's globals.
    zend_execute_data* frame =
        zend_vm_stack_push_call_frame(ZEND_CALL_TOP_CODE | ZEND_CALL_HAS_SYMBOL_TABLE,
                                      reinterpret_cast<zend_function*>(opArray), 0, nullptr);
    frame->symbol_table = variables;
    frame->prev_execute_data = EG(current_execute_data);
    zend_init_code_execute_data(frame, opArray, &result);
    ZEND_OBSERVER_FCALL_BEGIN(frame);
    zend_execute_ex(frame);
    zend_vm_stack_free_call_frame(frame);
    // The table is destroyed only after the frame that points to it is freed.
    zend_array_destroy(variables);
    zval_ptr_dtor(&result);
}

}  // namespace

ScryPluginManager::ScryPluginManager(ScryRequest& request) : request_(request) {}

ScryPluginManager::~ScryPluginManager() = default;

bool ScryPluginManager::minit(int moduleNumber) {
    plugin_resource_type =
        zend_register_list_destructors_ex(free_scry_data_resource, nullptr, kResourceName, moduleNumber);
    KLOG(5, "registered ScryPlugin resource {}", plugin_resource_type);
    ScryCallContext::minit();
    Scry::PageDestructors::minit();
    return true;
}

bool ScryPluginManager::rinit() {
    const char* directory = Scry::Settings::plugin_dir();
    // An unset or empty plugin_dir loads nothing and still succeeds.
    if (!directory || !*directory) return true;
    KorvaPHP::Request& request = request_.request();
    const bool tracing = request.tracing();
    // Tracing is off while plugin files run and is then put back to what it was.
    request.set_tracing(false);
    // Without the json module in the module registry, no plugin file is loaded.
    if (zend_hash_str_exists(&module_registry, ZEND_STRL("json"))) {
        loadPlugins(directory);
    } else {
        KLOG(1,
             "Scry plugins require the JSON extension, which is not loaded. Scry plugins will be disabled");
    }
    request.set_tracing(tracing);
    return true;
}

bool ScryPluginManager::rshutdown() {
    cleanup();
    return true;
}

void ScryPluginManager::loadPlugins(const std::string& directory) {
    KUtils::DirectoryScanner scanner(directory, [](const std::string& error) { KLOG(1, "{}", error); });
    if (!scanner.scan(kPluginFileName, true)) return;
    for (const std::string& path : scanner.paths())
        loadPlugin(path);
}

void ScryPluginManager::loadPlugin(const std::string& path) const {
    KLOG(5, "Loading Scry plugin {}", path);
    zend_file_handle handle;
    zend_stream_init_filename(&handle, path.c_str());
    // volatile because a non-volatile local changed between setjmp and longjmp has an
    // indeterminate value after the jump.
    volatile bool compiled = false;  // set inside the sandbox, read after a bailout
    auto run = [&handle, &compiled] {
        zend_op_array* opArray = zend_compile_file(&handle, ZEND_REQUIRE);
        if (!opArray) return;
        compiled = true;
        execute_with_own_variables(opArray);
        destroy_op_array(opArray);
        efree(opArray);
    };
    const Scry::PluginOutcome outcome = Scry::PluginSandbox(request_.request()).run("plugin file", path, run);
    zend_destroy_file_handle(&handle);
    // A file that compiled and then threw or exited still counts as loaded. Only a failed compile,
    // a fatal error or a request-ending error is logged as a failure.
    if (!compiled || outcome == Scry::PluginOutcome::Failed || outcome == Scry::PluginOutcome::EndsRequest) {
        KLOG(1, "Failed to compile {}", path);
        return;
    }
    KLOG(3, "Loaded Scry plugin {}", path);
}

ScryPlugin* ScryPluginManager::createPluginInstance(zend_object* object, std::string_view pluginNamespace) {
    auto plugin = std::make_shared<ScryPlugin>(request_, object, std::string(pluginNamespace));
    // The resource does not own the plugin; plugins_ does. The plugin keeps the resource so that
    // it can clear the resource's pointer when it is destroyed.
    zend_resource* resource = zend_register_resource(plugin.get(), plugin_resource_type);
    plugin->bind(resource);
    zval binding;
    ZVAL_RES(&binding, resource);
    zend_update_property(object->ce, object, kBindingProperty.data(), kBindingProperty.size(), &binding);
    // zend_update_property takes its own reference to the resource, so the local one is released.
    zval_ptr_dtor(&binding);
    plugins_.push_back(plugin);
    KLOG(5, "created new ScryPlugin instance {} for {} ({})", static_cast<const void*>(plugin.get()),
         static_cast<const void*>(object), pluginNamespace);
    return plugin.get();
}

ScryPlugin* ScryPluginManager::getPluginInstance(zend_object* object) {
    // Objects with no property table, such as one never constructed, are unbound, and so is any
    // object looked up before minit().
    if (!object->properties || plugin_resource_type < 0) return nullptr;
    zval* binding = zend_hash_str_find(object->properties, kBindingProperty.data(), kBindingProperty.size());
    if (!binding) return nullptr;
    ZVAL_DEREF(binding);
    if (Z_TYPE_P(binding) != IS_RESOURCE) return nullptr;
    auto* plugin =
        static_cast<ScryPlugin*>(zend_fetch_resource(Z_RES_P(binding), nullptr, plugin_resource_type));
    // Another plugin's resource copied into this object does not bind it.
    return plugin && plugin->is_object(object) ? plugin : nullptr;
}

void ScryPluginManager::enterUserFunction(ScryFunction& function) {
    // Indexed like leaveUserFunction, so a plugin appended to plugins_ during the loop is visited
    // as well.
    for (size_t i = 0; i < plugins_.size(); ++i)
        plugins_[i]->enterUserFunction(function);
}

void ScryPluginManager::leaveUserFunction(const ScryFunction& function) {
    // Reporting runs plugin code, which may make more plugins.
    for (size_t i = 0; i < plugins_.size(); ++i)
        plugins_[i]->leaveUserFunction(function);
}

void ScryPluginManager::cleanup() {
    for (const auto& plugin : plugins_)
        plugin->cleanup();
    // Each plugin first drops its traced functions. Clearing plugins_ then destroys the plugins,
    // and their destructors null their resources, so PHP objects that outlive the request become
    // unbound.
    plugins_.clear();
}
