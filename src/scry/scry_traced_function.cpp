/*
 * Implements the per-plugin trace record for one function and the callback that runs a plugin's
 * PHP callable on each traced call. Storage is a stack of PHP references to arrays: pushStorage
 * adds one per running call, ScryPhpCallback hands the innermost one to the callable, and
 * reportStorage encodes its rows to JSON inside a plugin sandbox and sends them to the daemon as
 * SCRY_STORAGE. setFunction and the destructor pair addTrace with removeTrace on the bound user
 * function.
 */
#include "scry/scry_traced_function.h"

#include "core/korvaphp_globals.h"
#include "engine/korvaphp_request.h"
#include "engine/korvaphp_utils.h"
#include "zend_smart_str.h"

// The extension headers do not declare C linkage themselves.
extern "C" {
#include <ext/json/php_json.h>
}
#include "scry.pb.h"
#include "scry/scry_call_context.h"
#include "scry/scry_function.h"
#include "scry/scry_plugin.h"
#include "scry/scry_plugin_sandbox.h"
#include "scry/scry_request.h"
#include "support/klogger.h"

namespace {

// A row the encoder cannot take whole (a resource, invalid UTF-8, a cycle) still yields
// JSON, with null or U+FFFD where it failed, so that the rows keep their places.
constexpr int kRowOptions = PHP_JSON_PARTIAL_OUTPUT_ON_ERROR | PHP_JSON_INVALID_UTF8_SUBSTITUTE;

std::string_view text_of(const zend_string* text) {
    return {ZSTR_VAL(text), ZSTR_LEN(text)};
}

// Fills `message` from a storage array. Runs plugin code (jsonSerialize()), so it holds
// nothing that a bailout could not jump over.
void fill_storage(korva::protobuf::Scry::Storage& message, HashTable* storage) {
    zend_string* key = nullptr;
    zval* rows = nullptr;
    ZEND_HASH_FOREACH_STR_KEY_VAL(storage, key, rows) {
        // Integer keys are skipped, because each entry needs a string key.
        if (!key) {
            KLOG(1, "Failed to store $storage item. Storage key shall be a string");
            continue;
        }
        ZVAL_DEREF(rows);
        if (Z_TYPE_P(rows) != IS_ARRAY) {
            KLOG(1, "Cannot store an item with key '{}'. Item shall be an array", text_of(key));
            continue;
        }
        // The entry is added before its rows are encoded, so an exception partway through leaves
        // that entry with only the rows encoded so far.
        auto* entry = message.add_entries();
        entry->set_key(ZSTR_VAL(key), ZSTR_LEN(key));
        zval* row = nullptr;
        ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(rows), row) {
            smart_str json = {};
            php_json_encode(&json, row, kRowOptions);
            // An exception (from jsonSerialize()) ends the encoding; the sandbox logs it.
            if (EG(exception)) {
                smart_str_free(&json);
                // Returning leaves everything filled so far in `message`, and reportStorage still
                // sends it.
                return;
            }
            if (json.s) {
                entry->add_rows(ZSTR_VAL(json.s), ZSTR_LEN(json.s));
            } else {
                // With no output at all the row becomes the JSON literal null, so each element
                // still takes one row.
                entry->add_rows("null");
            }
            smart_str_free(&json);
        }
        ZEND_HASH_FOREACH_END();
    }
    ZEND_HASH_FOREACH_END();
}

}  // namespace

ScryTracedFunction::ScryTracedFunction(ScryPlugin& plugin, std::string name)
    : plugin_(plugin), name_(std::move(name)) {}

ScryTracedFunction::~ScryTracedFunction() {
    // Undoes the addTrace made by setFunction on the bound function, then releases every storage
    // reference still on the stack.
    if (function_) {
        if (ScryUserFunction* user = function_->as_user()) user->removeTrace();
    }
    for (zval& entry : storage_)
        zval_ptr_dtor(&entry);
}

void ScryTracedFunction::setFunction(ScryFunction& function) {
    ScryUserFunction* user = function.as_user();
    // A non-user function leaves any earlier binding as it was.
    if (!user) {
        KLOG(1, "Setting traced function {} to NULL", name_);
        return;
    }
    // On rebinding, the trace on the previous function is dropped first, so this record adds one
    // trace per binding.
    if (function_) {
        if (ScryUserFunction* previous = function_->as_user()) previous->removeTrace();
    }
    // Holding a shared pointer keeps the bound function alive for as long as this record exists.
    function_ = function.shared_from_this();
    user->addTrace();
}

void ScryTracedFunction::addCallback(std::shared_ptr<ScryCallback> callback) {
    callbacks_.push_back(std::move(callback));
}

void ScryTracedFunction::pushStorage() {
    zval entry;
    // Each entry is a PHP reference wrapping a fresh empty array, so writes the callable makes
    // through it are seen in this stack slot.
    ZVAL_NEW_EMPTY_REF(&entry);
    array_init(Z_REFVAL(entry));
    storage_.push_back(entry);
}

void ScryTracedFunction::popStorage() {
    if (storage_.empty()) {
        KLOG(1, "Attempting to pop an empty storage stack");
        return;
    }
    // Releases the reference, and with it the array once nothing else holds it.
    zval_ptr_dtor(&storage_.back());
    storage_.pop_back();
}

void ScryTracedFunction::reportStorage() {
    // Without a ready queue or globals nothing is sent, and the storage entry stays on the stack
    // either way.
    if (!KorvaPHP::message_queue_ready()) return;
    KorvaPHP::Globals* globals = KorvaPHP::Globals::instance();
    if (!globals) return;
    zval* entry = storage();
    if (!entry) {
        KLOG(1, "Attempting to report NULL $storage");
        return;
    }
    zval* content = entry;
    ZVAL_DEREF(content);
    if (Z_TYPE_P(content) != IS_ARRAY) {
        KLOG(1, "Failed to store $storage content. $storage shall be an array");
        return;
    }
    HashTable* table = Z_ARRVAL_P(content);
    // An empty array sends nothing.
    if (zend_hash_num_elements(table) == 0) {
        KLOG(4, "Ignored empty $storage variable");
        return;
    }
    ScryRequest& request = plugin_.request();
    auto& message = globals->messages().scryStorage();
    // The message object comes from the globals and is reused between reports, so it is cleared
    // first.
    message.Clear();
    message.set_access_token(request.token_text());
    message.set_plugin_namespace(plugin_.plugin_namespace());
    // Plugin code may change the storage while it is encoded: the walk keeps its own copy.
    GC_TRY_ADDREF(table);
    auto fill = [&message, table] { fill_storage(message, table); };
    Scry::PluginSandbox(request.request()).run("storage of plugin", plugin_.plugin_namespace(), fill);
    // Drops the reference taken before the walk.
    zend_array_release(table);
    // Sent even when the sandbox ended the walk early, with whatever entries were filled.
    KorvaPHP::send_to_daemon(Quorix::MessageType::SCRY_STORAGE, request.id(), &message);
}

// ---- PHP callables ------------------------------------------------------------------------------

ScryPhpCallback::ScryPhpCallback(ScryTracedFunction& traced, const zval* callable)
    : traced_(traced), callable_(callable) {}

bool ScryPhpCallback::operator()(ScryFunction& function) {
    ScryPlugin& plugin = traced_.plugin();
    zval* storage = traced_.storage();
    // A disabled plugin or a call with no storage pushed counts as handled without calling
    // anything.
    if (!plugin.enabled() || !storage) return true;
    // A missing callable is the only case that returns false.
    if (callable_.undefined()) {
        KLOG(1, "PHP function {} call-back without a callable", function.full_name());
        return false;
    }
    ScryCallContext* context = function.callContext();
    // A missing or invalid context is logged but still counts as handled.
    if (!context || !context->valid()) {
        KLOG(1, "PHP function {} executed without context", function.full_name());
        return true;
    }
    // The plugin's object is set on the context before the context's array is passed.
    context->setExtension(plugin.object());
    KLOG(5, "Executing PHP call-back for {}", function.ident().text);
    zval arguments[2];
    // Both arguments take an extra reference so the call cannot free the context array or the
    // storage while it runs; the two dtor calls below balance them.
    ZVAL_COPY(&arguments[0], context->array());
    ZVAL_COPY(&arguments[1], storage);
    Scry::PluginSandbox(plugin.request().request()).call(callable_.get(), 2, arguments, function.full_name());
    zval_ptr_dtor(&arguments[0]);
    zval_ptr_dtor(&arguments[1]);
    return true;
}
