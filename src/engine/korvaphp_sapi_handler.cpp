/*
 * Puts the extension's own functions into four sapi_module entries at MINIT and puts the old ones
 * back at MSHUTDOWN; each replacement runs the callbacks the features registered for the current
 * request, then forwards to the entry it replaced. What was replaced lives in one process-wide
 * ProcessState, apart from the per-request SapiHandler reached through Globals. The request's
 * phase decides the rest: while Starting, sent headers are flagged and output is kept up to a cap;
 * while Running, the callbacks see everything; once Ended, only forwarding remains.
 */
#include "engine/korvaphp_sapi_handler.h"

#include <algorithm>

#include "core/engine_guard.h"
#include "core/korvaphp_globals.h"
#include "engine/korvaphp_request.h"
#include "support/klogger.h"

namespace KorvaPHP {

namespace {

// One replaced sapi_module entry: what was there before and whether we replaced it.
template <typename Entry>
struct Replaced {
    // The SAPI's own entry, called by each replacement; null when the SAPI had none.
    Entry previous = nullptr;
    bool installed = false;

    void install(Entry& slot, Entry replacement, const char* name) {
        // A second install does nothing, because otherwise previous would become the replacement
        // itself and each call would forward to itself without end.
        if (installed) return;
        previous = slot;
        slot = replacement;
        installed = true;
        KLOG(4, "sapi_module.{} {} -> {}", name, reinterpret_cast<const void*>(previous),
             reinterpret_cast<const void*>(replacement));
    }
    void restore(Entry& slot, const char* name) {
        // Restores only what this object installed, so a slot it never set keeps whatever is
        // there.
        if (!installed) return;
        KLOG(4, "sapi_module.{} {} -> {}", name, reinterpret_cast<const void*>(slot),
             reinterpret_cast<const void*>(previous));
        slot = previous;
        installed = false;
    }
};

struct ProcessState {
    Replaced<decltype(sapi_module.header_handler)> headerHandler;
    Replaced<decltype(sapi_module.send_headers)> sendHeaders;
    Replaced<decltype(sapi_module.ub_write)> ubWrite;
    Replaced<decltype(sapi_module.flush)> flush;
};

// One function-local static for the whole process, so the saved entries do not depend on Globals
// existing.
ProcessState& process() {
    static ProcessState state;
    return state;
}

}  // namespace

SapiHandler::SapiHandler(Globals& globals) : globals_(globals) {}

SapiHandler* SapiHandler::instance() {
    Globals* globals = Globals::instance();
    return globals ? &globals->sapiHandler() : nullptr;
}

bool SapiHandler::minit() {
    auto& state = process();
    state.headerHandler.install(sapi_module.header_handler, header_handler, "header_handler");
    state.sendHeaders.install(sapi_module.send_headers, send_headers, "send_headers");
    // ub_write and flush are replaced only where the SAPI has them, while header_handler and
    // send_headers are always replaced and fall back to defaults when the old entry is null.
    if (sapi_module.ub_write) state.ubWrite.install(sapi_module.ub_write, ub_write, "ub_write");
    if (sapi_module.flush) state.flush.install(sapi_module.flush, flush, "flush");
    return true;
}

void SapiHandler::mshutdown() {
    auto& state = process();
    state.flush.restore(sapi_module.flush, "flush");
    state.ubWrite.restore(sapi_module.ub_write, "ub_write");
    state.sendHeaders.restore(sapi_module.send_headers, "send_headers");
    state.headerHandler.restore(sapi_module.header_handler, "header_handler");
}

bool SapiHandler::activate() {
    // Also clears every callback list, so features must register theirs after each activation.
    reset();
    return true;
}

void SapiHandler::reset() {
    sendingHeaders_ = false;
    headersSentAtStartup_ = false;
    startupOutput_.clear();
    // Gives back the memory of a large start-up output between requests, up to kMaxStartupOutput
    // bytes.
    startupOutput_.shrink_to_fit();
    startupOutputDropped_ = 0;
    headerCallbacks_.clear();
    sendHeadersCallbacks_.clear();
    writeCallbacks_.clear();
    writeEndCallbacks_.clear();
    flushCallbacks_.clear();
}

RequestPhase SapiHandler::phase() const {
    const Request* request = globals_.request();
    return request ? request->phase() : RequestPhase::Ended;
}

void SapiHandler::keep_startup_output(const char* text, size_t length) {
    // Room left under the cap, never below zero. With 1048000 bytes kept and a 1000-byte write,
    // room is 576, so 576 bytes are kept and 424 are counted as dropped.
    const size_t room = kMaxStartupOutput - std::min(kMaxStartupOutput, startupOutput_.size());
    startupOutput_.append(text, std::min(room, length));
    startupOutputDropped_ += length - std::min(room, length);
}

void SapiHandler::pass_on_startup_output() {
    if (startupOutputDropped_ != 0)
        KLOG(2, "{} bytes written while the request started are not passed on: too many",
             startupOutputDropped_);
    // The headers PHP sent while starting reach the send_headers callbacks now, with the current
    // SAPI headers.
    if (headersSentAtStartup_ && !sendHeadersCallbacks_.empty()) {
        engine_guard("send_headers", [&] {
            for (const auto& callback : sendHeadersCallbacks_)
                callback(&SG(sapi_headers));
        });
    }
    // Cleared even when there are no callbacks, so a later call does not replay the sending.
    headersSentAtStartup_ = false;
    if (startupOutput_.empty()) return;
    // Taken out first: a callback may write.
    std::string output;
    output.swap(startupOutput_);
    engine_guard("ub_write", [&] {
        for (const auto& callback : writeCallbacks_)
            callback(output.data(), output.size());
        for (const auto& callback : writeEndCallbacks_)
            callback();
    });
}

int SapiHandler::header_handler(sapi_header_struct* header, sapi_header_op_enum operation,
                                sapi_headers_struct* headers) {
    // Callbacks run only while the request runs; the previous entry is called in every phase.
    if (SapiHandler* handler = instance();
        handler && !handler->headerCallbacks_.empty() && handler->phase() == RequestPhase::Running) {
        engine_guard("header_handler", [&] {
            for (const auto& callback : handler->headerCallbacks_)
                callback(header, operation, headers);
        });
    }
    const auto previous = process().headerHandler.previous;
    // With no previous entry the header is added, as SAPI_HEADER_ADD tells the engine.
    return previous ? previous(header, operation, headers) : SAPI_HEADER_ADD;
}

int SapiHandler::send_headers(sapi_headers_struct* headers) {
    SapiHandler* handler = instance();
    // Recorded so that pass_on_startup_output can replay the sending once the request runs.
    if (handler && handler->phase() == RequestPhase::Starting) handler->headersSentAtStartup_ = true;
    if (handler && !handler->sendHeadersCallbacks_.empty() && handler->phase() == RequestPhase::Running) {
        engine_guard("send_headers", [&] {
            for (const auto& callback : handler->sendHeadersCallbacks_)
                callback(headers);
        });
    }
    const auto previous = process().sendHeaders.previous;
    if (!previous) return SAPI_HEADER_DO_SEND;
    // Set around the SAPI's own sending, so the header block it may write through ub_write is not
    // kept as start-up output, and features can tell that block apart through sending_headers().
    if (handler) handler->sendingHeaders_ = true;
    const int result = previous(headers);
    if (handler) handler->sendingHeaders_ = false;
    return result;
}

size_t SapiHandler::ub_write(const char* text, size_t length) {
    const auto previous = process().ubWrite.previous;
    SapiHandler* handler = instance();
    // Without Globals the call is only forwarded; with no previous entry, nothing counts as
    // written.
    if (!handler) return previous ? previous(text, length) : 0;
    if (const RequestPhase phase = handler->phase(); phase != RequestPhase::Running) {
        // The header block some servers write through here is no output of the page.
        if (phase == RequestPhase::Starting && !handler->sendingHeaders_)
            engine_guard("ub_write", [&] { handler->keep_startup_output(text, length); });
        return previous ? previous(text, length) : 0;
    }
    // Nothing observes writes, so the text goes straight to the SAPI.
    if (handler->writeCallbacks_.empty() && handler->writeEndCallbacks_.empty()) {
        return previous ? previous(text, length) : 0;
    }
    // Write callbacks see the text before the SAPI does, and end callbacks run after it, whatever
    // count the SAPI returns.
    engine_guard("ub_write", [&] {
        for (const auto& callback : handler->writeCallbacks_)
            callback(text, length);
    });
    const size_t written = previous ? previous(text, length) : 0;
    engine_guard("ub_write", [&] {
        for (const auto& callback : handler->writeEndCallbacks_)
            callback();
    });
    return written;
}

void SapiHandler::flush(void* serverContext) {
    // A null server context returns at once, with no callbacks and no call to the previous flush.
    if (!serverContext) return;
    if (SapiHandler* handler = instance();
        handler && !handler->flushCallbacks_.empty() && handler->phase() == RequestPhase::Running) {
        engine_guard("flush", [&] {
            for (const auto& callback : handler->flushCallbacks_)
                callback(serverContext);
        });
    }
    if (const auto previous = process().flush.previous) previous(serverContext);
}

}  // namespace KorvaPHP
