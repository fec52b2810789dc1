#pragma once

#include <exception>

#include "core/php_engine.h"
#include "support/klogger.h"

namespace KorvaPHP {

// Runs `body` at an engine-facing entry point: no C++ exception may reach the
// engine, so whatever escapes is logged and dropped here.
template <typename Body>
void engine_guard(const char* where, Body&& body) noexcept {
    try {
        body();
    } catch (const std::exception& error) {
        KLOG(0, "{}: unexpected error: {}", where, error.what());
    } catch (...) {
        KLOG(0, "{}: unexpected error", where);
    }
}

// Same, for entry points that report success; an escaped exception is a failure.
template <typename Body>
zend_result engine_guard_result(const char* where, Body&& body) noexcept {
    bool ok = false;
    engine_guard(where, [&] { ok = body(); });
    return ok ? SUCCESS : FAILURE;
}

}  // namespace KorvaPHP
