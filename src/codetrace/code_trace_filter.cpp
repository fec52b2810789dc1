/*
 * Keeps the compiled regular expressions that choose which internal functions a code trace
 * records; they come from the configuration's "codetracing"/"functions" JSON array. load_filters
 * rebuilds the list and remembers the id of the configuration it read. At each request, activate
 * compares that id with the current configuration's id; when they differ it reloads and asks the
 * exec handler to drop the per-function filter decisions it has cached. function_match tests a
 * function's ident for a full match against any loaded expression.
 */
#include "codetrace/code_trace_filter.h"

#include "config/korvaphp_config.h"
#include "core/korvaphp_globals.h"
#include "engine/korvaphp_exec_handler.h"
#include "engine/korvaphp_php_frame.h"
#include "support/kjson.h"
#include "support/klogger.h"

namespace CT {

bool Filter::load_filters() {
    expressions_.clear();
    const auto config = KorvaPHP::Config::instance();
    // Taken before parsing: a bad document is not read again until the configuration changes.
    configurationId_ = config ? config->id() : 0;
    const KVariant value = config ? config->get_value("codetracing", "functions") : KVariant();
    // A missing or non-JSON value is not an error. The list stays empty, so no internal function
    // matches, and true is returned.
    if (value.kind() != KVariant::kJson) {
        KLOG(2, "The codetracing.functions conf value is missing or invalid");
        return true;
    }
    const KJson::Document document = KJson::Document::fromJson(value.text());
    // A document that does not parse, or is not an array, returns false, and activate then returns
    // false too.
    if (!document.is_valid() || !document.is_array()) {
        KLOG(0, "Invalid codetracing.functions JSON document");
        return false;
    }
    // Non-string elements and patterns that RE2 rejects are skipped one at a time, and the rest
    // still load. For example, ["^str.*", 5, "("] keeps only "^str.*".
    document.array().for_each([&](const KJson::Value& element) {
        if (!element.is_string()) return;
        const std::string pattern = element.to_string();
        auto expression = std::make_unique<re2::RE2>(pattern, re2::RE2::Quiet);
        if (!expression->ok()) {
            KLOG(1, "Invalid Code Trace function regular expression \"{}\": {}", pattern,
                 expression->error());
            return;
        }
        expressions_.push_back(std::move(expression));
    });
    KLOG(2, "Loaded Code Tracing functions with CONF ID {}", configurationId_);
    return true;
}

bool Filter::activate(const Request&) {
    const auto config = KorvaPHP::Config::instance();
    // A missing configuration counts as id 0, the same id load_filters stores when there is none,
    // so it causes no reload.
    if (configurationId_ == (config ? config->id() : 0)) return true;
    KLOG(3, "Configuration changed; re-loading Code Tracing functions");
    if (!load_filters()) return false;
    // Cached decisions were made with the old expressions, so they are reset. A failed reset is
    // only logged, and the request still goes on.
    KorvaPHP::ExecHandler* exec = KorvaPHP::ExecHandler::instance();
    if (!exec || !exec->reset_internal_function_filters())
        KLOG(1, "Failed to reset PHP internal functions filter");
    return true;
}

bool Filter::function_match(const KorvaPHP::PhpFunction& function) const {
    if (expressions_.empty()) return false;
    const std::string_view ident = function.ident().view();
    const re2::StringPiece text(ident.data(), ident.size());
    for (const auto& expression : expressions_) {
        // FullMatch needs the whole ident to match: "str" does not match "strlen", but "str.*"
        // does.
        if (re2::RE2::FullMatch(text, *expression)) return true;
    }
    return false;
}

}  // namespace CT
