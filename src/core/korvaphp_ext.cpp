// Module and engine-extension entries: the records the engine loads, the
// life-cycle callbacks and the module's phpinfo() section. The work behind
// each callback lives in KorvaPHP::Globals.

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include "core/korvaphp_globals.h"
#include "core/korvaphp_settings.h"
#include "core/php_engine.h"
#include "core/quorix_version.h"
#include "core/scry_log_php_sink.h"
#include "core/engine_guard.h"
#include "engine/korvaphp_exec_handler.h"
#include "support/klogger.h"
#include "transport/quorix_message.h"

#include "core/korvaphp_functions_arginfo.h"

namespace {

// Used as the name of both the module entry and the engine-extension entry, and in log lines.
constexpr const char* kModuleName = "Quorix";

bool hooks_enabled() {
    // globals stays null when its construction in GINIT threw, so every request hook and op_array
    // callback checks both.
    return KORVAPHP_G(enabled) && KORVAPHP_G(globals);
}

const char* enabled_text(bool on) {
    return on ? "Enabled" : "Disabled";
}

// 1, 2 and 4 are separate bits; QUORIX_INFO_PING is 0, so OR-ing it into flags changes nothing.
void register_info_constants(int module_number) {
    REGISTER_LONG_CONSTANT("QUORIX_INFO_PRINT", 1, CONST_CS | CONST_PERSISTENT);
    REGISTER_LONG_CONSTANT("QUORIX_INFO_ARRAY", 2, CONST_CS | CONST_PERSISTENT);
    REGISTER_LONG_CONSTANT("QUORIX_INFO_NO_PING", 4, CONST_CS | CONST_PERSISTENT);
    REGISTER_LONG_CONSTANT("QUORIX_INFO_PING", 0, CONST_CS | CONST_PERSISTENT);
}

// Clears the master switch and each feature switch, so hooks_enabled() is false and MINFO shows
// every feature as disabled.
void disable_all_features() {
    KORVAPHP_G(enabled) = false;
    KORVAPHP_G(scry_enable) = false;
    KORVAPHP_G(codetracing_enable) = false;
    KORVAPHP_G(monitor_enable) = false;
    KORVAPHP_G(jobqueue_enable) = false;
}

void add_log_sinks() {
    if (KORVAPHP_G(use_php_error_log)) {
        KLogger::instance().addSink(std::make_unique<ScryLogPhpSink>(), ScryLogPhpSink::kLevel);
    }
    std::string_view logFile;
    // The CLI log file is used only in CLI mode and only when set; otherwise log_file is used, and
    // when both are empty no file sink is added.
    if (KorvaPHP::Globals::isCliMode()) logFile = KorvaPHP::setting_text(KORVAPHP_G(log_file_cli));
    if (logFile.empty()) logFile = KorvaPHP::setting_text(KORVAPHP_G(log_file));
    if (!logFile.empty()) {
        // A level beyond int ("4G") still means every message; a plain cast would wrap it.
        const zend_long level = std::clamp<zend_long>(KORVAPHP_G(log_verbosity_level), INT_MIN, INT_MAX);
        KLogger::instance().addSink(std::make_unique<KLogger::FileSink>(std::string(logFile)),
                                    static_cast<int>(level));
    }
}

}  // namespace

// ---- module callbacks -------------------------------------------------------

static void zm_globals_ctor_korvaphp(void*) {
    KLOG(3, "GINIT");
    // Setting defaults are written before the guarded part, so they exist even when building
    // Globals throws.
    KorvaPHP::init_settings_defaults(korvaphp_globals);
    KorvaPHP::engine_guard("GINIT", [] {
        auto globals = std::make_unique<KorvaPHP::Globals>();
        globals->init();
        // The pointer is published only after init() returns; if construction or init() throws,
        // the unique_ptr deletes the object and globals stays null.
        KORVAPHP_G(globals) = globals.release();
    });
}

static void zm_globals_dtor_korvaphp(void*) {
    KLOG(3, "GSHUTDOWN");
    // done() runs before delete, and the pointer is cleared so later hooks see no object.
    if (KORVAPHP_G(globals)) {
        KORVAPHP_G(globals)->done();
        delete KORVAPHP_G(globals);
        KORVAPHP_G(globals) = nullptr;
    }
}

PHP_MINIT_FUNCTION(korvaphp) {
    // Settings are registered before anything in the guard reads them, including add_log_sinks.
    KorvaPHP::register_settings(type, module_number);
    register_info_constants(module_number);
    return KorvaPHP::engine_guard_result("MINIT", [&] {
        // Sinks come first so the version and start-up lines below already reach them.
        add_log_sinks();
        KLOG(-1, "{} v{}", kModuleName, QUORIX_EXTENSION_VERSION);
        KLOG(3, "MINIT");
        // A globally disabled extension reports success without calling Globals::minit, so no
        // context, handlers or features are created.
        if (!KORVAPHP_G(enabled)) {
            KLOG(-1, "Quorix is globally disabled");
            return true;
        }
        if (!KorvaPHP::Globals::minit(type, module_number)) {
            // The engine ends the process when a module fails to start; stay loaded but inert instead.
            disable_all_features();
            KLOG(-1, "Quorix start-up failed; the extension stays inactive in this process");
            return true;
        }
        KLOG(-1, "Quorix for PHP {} initialized", PHP_VERSION);
        return true;
    });
}

PHP_MSHUTDOWN_FUNCTION(korvaphp) {
    ScryLogPhpSink::close();
    KorvaPHP::engine_guard("MSHUTDOWN", [&] {
        KLOG(3, "MSHUTDOWN");
        KorvaPHP::Globals::mshutdown(type, module_number);
        KLOG(-1, "Quorix finalized");
    });
    KorvaPHP::unregister_settings(type, module_number);
    return SUCCESS;
}

PHP_RINIT_FUNCTION(korvaphp) {
    if (!hooks_enabled()) return SUCCESS;
    KorvaPHP::engine_guard("RINIT", [&] {
        // During module startup the request hooks do nothing.
        if (php_during_module_startup()) {
            KLOG(3, "RINIT ignored during module startup");
            return;
        }
        KLOG(3, "RINIT");
        KORVAPHP_G(globals)->rinit();
    });
    return SUCCESS;
}

PHP_RSHUTDOWN_FUNCTION(korvaphp) {
    if (!hooks_enabled()) return SUCCESS;
    KorvaPHP::engine_guard("RSHUTDOWN", [&] {
        if (php_during_module_startup()) {
            KLOG(3, "RSHUTDOWN ignored during module startup");
            return;
        }
        KLOG(3, "RSHUTDOWN");
        KORVAPHP_G(globals)->rshutdown();
    });
    return SUCCESS;
}

PHP_MINFO_FUNCTION(korvaphp) {
    php_info_print_table_start();
    // These flags are read after minit has rewritten them, so the table shows what runs in this
    // SAPI rather than what was configured.
    php_info_print_table_row(2, "Quorix", enabled_text(KORVAPHP_G(enabled)));
    php_info_print_table_row(2, "Scry", enabled_text(KORVAPHP_G(scry_enable)));
    php_info_print_table_row(2, "Monitoring", enabled_text(KORVAPHP_G(monitor_enable)));
    php_info_print_table_row(2, "Code Tracing", enabled_text(KORVAPHP_G(codetracing_enable)));
    php_info_print_table_row(2, "Job Queue", enabled_text(KORVAPHP_G(jobqueue_enable)));
    php_info_print_table_row(2, "Version", QUORIX_EXTENSION_VERSION);
    // The protocol number is turned into text because the table row takes C strings.
    const std::string api = std::to_string(Quorix::kProtocolApi);
    php_info_print_table_row(2, "ZeroMQ API", api.c_str());
    php_info_print_table_end();
    DISPLAY_INI_ENTRIES();
}

// The globals size, address, constructor and destructor let the engine build and tear down
// korvaphp_globals; ext_functions comes from the generated arginfo header.
static zend_module_entry korvaphp_module_entry = {
    sizeof(zend_module_entry),
    ZEND_MODULE_API_NO,
    ZEND_DEBUG,
    USING_ZTS,
    nullptr,
    nullptr,
    kModuleName,
    ext_functions,
    PHP_MINIT(korvaphp),
    PHP_MSHUTDOWN(korvaphp),
    PHP_RINIT(korvaphp),
    PHP_RSHUTDOWN(korvaphp),
    PHP_MINFO(korvaphp),
    QUORIX_VERSION,
    sizeof(zend_korvaphp_globals),
    &korvaphp_globals,
    zm_globals_ctor_korvaphp,
    zm_globals_dtor_korvaphp,
    nullptr,
    STANDARD_MODULE_PROPERTIES_EX,
};

// ---- engine-extension callbacks ----------------------------------------------

static int korvaphp_extension_startup(zend_extension* extension) {
    // Starting the module from the engine-extension startup registers it even when only loaded as
    // a zend_extension; if that fails, Globals::startup never runs.
    if (zend_startup_module(&korvaphp_module_entry) != SUCCESS) return FAILURE;
    return KorvaPHP::engine_guard_result("STARTUP", [&] {
        KLOG(3, "STARTUP");
        return KorvaPHP::Globals::startup(extension);
    });
}

static void korvaphp_extension_shutdown(zend_extension* extension) {
    KorvaPHP::engine_guard("SHUTDOWN", [&] {
        KLOG(3, "SHUTDOWN");
        KorvaPHP::Globals::shutdown(extension);
    });
    // The logger is destroyed last, after the guarded shutdown has written its lines.
    KLogger::destroyInstance();
}

static void korvaphp_extension_activate() {
    if (!hooks_enabled()) return;
    KorvaPHP::engine_guard("ACTIVATE", [] {
        if (php_during_module_startup()) {
            KLOG(3, "Activate ignored during module startup");
            return;
        }
        KLOG(3, "ACTIVATE");
        KORVAPHP_G(globals)->activate();
    });
}

static void korvaphp_extension_deactivate() {
    if (!hooks_enabled()) return;
    KorvaPHP::engine_guard("DEACTIVATE", [] {
        if (php_during_module_startup()) {
            KLOG(3, "Deactivate ignored during module startup");
            return;
        }
        KLOG(3, "DEACTIVATE");
        KORVAPHP_G(globals)->deactivate();
    });
}

static void korvaphp_op_array_handler(zend_op_array* op_array) {
    // Forwards only while hooks are enabled; otherwise compiled scripts pass through untouched.
    if (hooks_enabled()) KorvaPHP::ExecHandler::op_array_handler(op_array);
}

static size_t korvaphp_op_array_persist(zend_op_array* op_array, void*) {
    if (hooks_enabled()) {
        KorvaPHP::engine_guard("op_array_persist",
                               [&] { KorvaPHP::ExecHandler::op_array_persist(op_array); });
    }
    // 0 is returned whether or not the exec handler ran.
    return 0;
}

extern "C" {

// Exported so the engine can compare its extension API number and build id against these.
ZEND_DLEXPORT zend_extension_version_info extension_version_info = {ZEND_EXTENSION_API_NO,
                                                                    ZEND_EXTENSION_BUILD_ID};

// Of the optional hooks, only the op_array handler and op_array_persist are set; the rest are
// null.
ZEND_DLEXPORT zend_extension zend_extension_entry = {
    kModuleName,
    QUORIX_EXTENSION_VERSION,
    "Quorix developers",
    "https://quorix.dev/",
    "Copyright (c) Quorix",
    korvaphp_extension_startup,
    korvaphp_extension_shutdown,
    korvaphp_extension_activate,
    korvaphp_extension_deactivate,
    nullptr,  // message_handler
    korvaphp_op_array_handler,
    nullptr,  // statement_handler
    nullptr,  // fcall_begin_handler
    nullptr,  // fcall_end_handler
    nullptr,  // op_array_ctor
    nullptr,  // op_array_dtor
    nullptr,  // api_no_check
    nullptr,  // build_id_check
    nullptr,  // op_array_persist_calc
    korvaphp_op_array_persist,
    nullptr,  // reserved5
    nullptr,  // reserved6
    nullptr,  // reserved7
    nullptr,  // reserved8
    nullptr,  // handle
    -1,       // resource_number
};

// Exported so the engine can also load the same module entry as an ordinary extension.
ZEND_DLEXPORT zend_module_entry* get_module() {
    return &korvaphp_module_entry;
}

}  // extern "C"
