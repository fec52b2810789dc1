#include "scry/scry_collectors.h"

#include <algorithm>

#include "core/korvaphp_globals.h"
#include "core/php_engine.h"
#include "engine/korvaphp_redaction.h"
#include "engine/korvaphp_request.h"
#include "engine/korvaphp_sapi_handler.h"
#include "engine/korvaphp_utils.h"
#include "scry/scry_http_text.h"
#include "scry/scry_request.h"
#include "scry/scry_settings.h"
#include "scry.pb.h"
#include "support/klogger.h"
#include "support/kutils.h"

#include <main/php_streams.h>

namespace {

using Scry::HttpText::normalizeHeaderName;

// ASCII-only lowercasing, independent of locale; response header names are looked up lowercased
// this way.
std::string lower_case(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lowered;
}

// Returns a copy of the value, or nullopt when the name is absent.
std::optional<std::string> lookup(const std::unordered_map<std::string, std::string>& values,
                                  const std::string& name) {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
}

// Appends what fits under `limit`; the string never grows beyond `limit` + `reserve`
// bytes of capacity, however the data arrives.
size_t append_capped(std::string& out, const char* data, size_t length, size_t limit, size_t reserve = 0) {
    // The remaining room never underflows: with limit 100 and 95 bytes held, a 10-byte chunk gives
    // taken = 5. Capacity doubles but is clamped to limit + reserve. The return value lets callers
    // notice truncation.
    const size_t taken = std::min(length, limit - std::min(limit, out.size()));
    if (taken == 0) return 0;
    if (out.size() + taken > out.capacity()) {
        out.reserve(std::min(std::max(out.capacity() * 2, out.size() + taken), limit + reserve));
    }
    out.append(data, taken);
    return taken;
}

template <typename Message>
void send(ScryRequest& request, Quorix::MessageType type, const Message& message) {
    KorvaPHP::send_to_daemon(type, request.id(), &message);
}

// What stands in for a credential, as a QuorixSensitiveValue shows.
constexpr std::string_view kMasked = "{}";

// Secret when Redaction marks this element of this superglobal, or when the key is a credential
// name anywhere.
bool secret(const KorvaPHP::Redaction& redaction, std::string_view superglobal, std::string_view key) {
    return redaction.secret_element(superglobal, key) || KorvaPHP::Redaction::secret_name(key);
}

}  // namespace

// Only exact-name watchers run, so names must be normalized the same way when added and when
// notified.
void ScryHeaderWatchers::notify(const std::string& name, std::string_view value) const {
    const auto found = callables_.find(name);
    if (found == callables_.end()) return;
    for (const auto& callable : found->second)
        callable(value);
}

// ---- request headers --------------------------------------------------------------------

void ScryRequestHeaders::rinit() {
    // Header names come from _SERVER keys that requestHeaderName accepts, and only string entries
    // count. lines_ holds the masked text for the report, while values_ and the watchers get the
    // raw value.
    const ZendArray server = KorvaPHP::SuperGlobals::find("_SERVER");
    if (!server.get()) {
        KLOG(1, "{} is not an array", "_SERVER");
        return;
    }
    const KorvaPHP::Redaction redaction;
    zend_string* key;
    zval* entry;
    ZEND_HASH_FOREACH_STR_KEY_VAL(server.get(), key, entry) {
        if (!key) continue;
        ZVAL_DEREF(entry);
        if (Z_TYPE_P(entry) != IS_STRING) continue;
        const std::string_view serverKey(ZSTR_VAL(key), ZSTR_LEN(key));
        const auto name = Scry::HttpText::requestHeaderName(serverKey);
        if (!name) continue;
        std::string normalized = normalizeHeaderName(*name);
        if (values_.contains(normalized)) continue;  // the first one wins
        const std::string_view value(Z_STRVAL_P(entry), Z_STRLEN_P(entry));
        // Credentials (Authorization, Cookie, ...) are reported masked; Scry itself reads them.
        lines_.push_back(normalized + ": " +
                         std::string(secret(redaction, "_SERVER", serverKey) ? kMasked : value));
        values_.emplace(normalized, value);
        watchers_.notify(normalized, value);
    }
    ZEND_HASH_FOREACH_END();
}

// Normalized as in rinit, so any spelling of a header name finds it.
std::optional<std::string> ScryRequestHeaders::value(std::string_view name) const {
    return lookup(values_, normalizeHeaderName(name));
}

void ScryRequestHeaders::addUpdateCallable(std::string_view name, ScryUpdateCallable callable) {
    watchers_.add(normalizeHeaderName(name), std::move(callable));
}

// The message object is shared through the request's globals, hence the Clear before filling it.
void ScryRequestHeaders::report() {
    if (!KorvaPHP::message_queue_ready()) return;
    auto& message = request_.request().globals().messages().scryRequestHeaders();
    message.Clear();
    message.set_access_token(request_.token_text());
    for (const auto& line : lines_)
        message.add_lines(line);
    send(request_, Quorix::MessageType::SCRY_REQUEST_HEADERS, message);
}

// ---- response headers -------------------------------------------------------------------

bool ScryResponseHeaders::rinit() {
    // Returns false when the globals are absent, in which case no header is ever recorded.
    KorvaPHP::Globals* globals = KorvaPHP::Globals::instance();
    if (!globals) return false;
    globals->sapiHandler().onSapiHeader([this](sapi_header_struct* header, sapi_header_op_enum operation,
                                               sapi_headers_struct*) {
        // Removals and status lines are not recorded: a header once set stays in the report.
        if ((operation != SAPI_HEADER_REPLACE && operation != SAPI_HEADER_ADD) || !header || !header->header)
            return;
        update({header->header, header->header_len});
    });
    return true;
}

// Invalid lines are logged and dropped. lines_ keeps each accepted line in order, duplicates
// included, while values_ keeps the last value per name.
void ScryResponseHeaders::update(std::string_view line) {
    if (line.empty()) return;
    const auto header = Scry::HttpText::parseHeaderLine(line);
    if (!header) {
        KLOG(3, "Invalid response header line '{}'", line);
        return;
    }
    lines_.emplace_back(line);
    values_[header->name] = header->value;
    watchers_.notify(header->name, header->value);
}

// Lowercased here and in addUpdateCallable so lookups and watchers agree on the key.
std::optional<std::string> ScryResponseHeaders::value(std::string_view name) const {
    return lookup(values_, lower_case(name));
}

void ScryResponseHeaders::addUpdateCallable(std::string_view name, ScryUpdateCallable callable) {
    watchers_.add(lower_case(name), std::move(callable));
}

// The header text is copied by the SAPI (duplicate = true) and replaces an earlier header of the
// same name (replace = true).
void ScryResponseHeaders::addHeader(const std::string& line) {
    sapi_add_header_ex(const_cast<char*>(line.c_str()), line.size(), true, true);
}

void ScryResponseHeaders::report() {
    if (!KorvaPHP::message_queue_ready()) return;
    auto& message = request_.request().globals().messages().scryResponseHeaders();
    message.Clear();
    message.set_access_token(request_.token_text());
    for (const auto& line : lines_)
        message.add_lines(line);
    send(request_, Quorix::MessageType::SCRY_RESPONSE_HEADERS, message);
}

// ---- response body ------------------------------------------------------------------------

void ScryResponseBody::rinit() {
    // When disabled no write hook is set, the body stays empty and report sends nothing.
    if (!Scry::Settings::collect_raw_output()) {
        KLOG(4, "Response body collection is disabled");
        return;
    }
    KorvaPHP::Globals* globals = KorvaPHP::Globals::instance();
    if (!globals) return;
    KorvaPHP::SapiHandler& sapi = globals->sapiHandler();
    // Output written while headers are being sent is not part of the body.
    sapi.onSapiWrite([this, &sapi](const char* data, size_t length) {
        if (!sapi.sending_headers()) append(data, length);
    });
}

// Bytes past kLimit are dropped without a marker.
void ScryResponseBody::append(const char* data, size_t length) {
    append_capped(body_, data, length, kLimit);
}

void ScryResponseBody::report() {
    // No message for an empty body. When the content-encoding decode gives nothing, the raw bytes
    // are sent; either way the body travels base64-encoded.
    if (body_.empty() || !KorvaPHP::message_queue_ready()) return;
    auto& message = request_.request().globals().messages().scryResponseBody();
    message.Clear();
    message.set_access_token(request_.token_text());
    if (const auto type = request_.response_headers().value("content-type")) message.set_content_type(*type);
    // Compressed on its way out (zlib.output_compression, ob_gzhandler): reported as written.
    std::optional<std::string> decoded;
    if (const auto coding = request_.response_headers().value("content-encoding"))
        decoded = Scry::HttpText::decodeContentEncoding(*coding, body_, kLimit);
    message.set_body(KUtils::base64Encode(decoded ? *decoded : body_));
    send(request_, Quorix::MessageType::SCRY_RESPONSE_BODY, message);
}

// ---- raw request body ---------------------------------------------------------------------

void ScryRawPostData::rinit() {
    // Without error reporting: a body that cannot be read is not the script's concern.
    php_stream* input = php_stream_open_wrapper(const_cast<char*>("php://input"), "rb", 0, nullptr);
    // The input is read in 1 KiB blocks. If 300 bytes of room remain and a full block arrives, 300
    // are taken, the cut marker is appended and reading stops. The reserve keeps room for the
    // marker within the capacity.
    if (!input) return;
    char block[1024];
    for (;;) {
        const ssize_t read = php_stream_read(input, block, sizeof block);
        if (read <= 0) break;
        const auto length = static_cast<size_t>(read);
        if (append_capped(body_, block, length, kLimit, kCutMarker.size()) < length) {
            body_ += kCutMarker;
            break;
        }
    }
    php_stream_close(input);
}

void ScryRawPostData::report(bool isPost) {
    // A POST is reported even with an empty body, for its content type and length; other methods
    // only when a body was read. An unparsable Content-Length is left unset.
    if ((body_.empty() && !isPost) || !KorvaPHP::message_queue_ready()) return;
    auto& message = request_.request().globals().messages().scryRawPostData();
    message.Clear();
    message.set_access_token(request_.token_text());
    const ScryRequestHeaders& headers = request_.request_headers();
    if (const auto type = headers.value("Content-Type")) message.set_content_type(*type);
    if (const auto length = headers.value("Content-Length")) {
        if (const auto parsed = Scry::HttpText::parseContentLength(*length))
            message.set_content_length(*parsed);
    }
    if (!body_.empty()) message.set_body(KUtils::base64Encode(body_));
    send(request_, Quorix::MessageType::SCRY_RAW_POST_DATA, message);
}

// ---- superglobals ------------------------------------------------------------------------

namespace {

// The value as it may leave the process: credentials masked, at any depth of arrays.
KVariant variant_of(const KorvaPHP::Redaction& redaction, std::string_view superglobal, std::string_view key,
                    const zval* value) {
    using Type = korva::protobuf::KorvaPHP::ZVal;
    // Redaction converts and masks into a protobuf ZVal first; that is then turned into a
    // KVariant. A JSON type without a value, and any other type, become null.
    Type converted;
    redaction.element_to_protobuf(converted, superglobal, key, value);
    switch (converted.type()) {
        case Type::TYPE_BOOL:
            return KVariant(converted.bool_value());
        case Type::TYPE_LONG:
            return KVariant(static_cast<int64_t>(converted.long_value()));
        case Type::TYPE_DOUBLE:
            return KVariant(converted.double_value());
        case Type::TYPE_STRING:
            return KVariant(converted.string_value());
        case Type::TYPE_JSON:
            return converted.has_json_value() ? KVariant::createJson(converted.json_value())
                                              : KVariant::createNull();
        default:
            return KVariant::createNull();
    }
}

// Null and unlisted kinds leave out untouched, with no type set.
void variant_to_protobuf(const KVariant& value, korva::protobuf::KorvaPHP::ZVal& out) {
    using Type = korva::protobuf::KorvaPHP::ZVal;
    switch (value.kind()) {
        case KVariant::kBool:
            out.set_type(Type::TYPE_BOOL);
            out.set_bool_value(value.asBool());
            break;
        case KVariant::kInt64:
            out.set_type(Type::TYPE_LONG);
            out.set_long_value(value.asInt64());
            break;
        case KVariant::kDouble:
            out.set_type(Type::TYPE_DOUBLE);
            out.set_double_value(value.asDouble());
            break;
        case KVariant::kString:
            out.set_type(Type::TYPE_STRING);
            out.set_string_value(value.text());
            break;
        case KVariant::kJson:
            out.set_type(Type::TYPE_JSON);
            out.set_json_value(value.text());
            break;
        default:
            break;
    }
}

}  // namespace

namespace {

// Finds the engine's auto-global record by name, or null.
zend_auto_global* auto_global(std::string_view name) {
    return static_cast<zend_auto_global*>(zend_hash_str_find_ptr(CG(auto_globals), name.data(), name.size()));
}

}  // namespace

// Flags each kNames entry whose just-in-time global is still armed, that is, not yet built.
ScryLazySuperGlobals::Pending ScryLazySuperGlobals::unbuilt() {
    Pending pending{};
    for (size_t i = 0; i < kNames.size(); ++i) {
        const zend_auto_global* global = auto_global(kNames[i]);
        pending[i] = global && global->jit && global->armed;
    }
    return pending;
}

void ScryLazySuperGlobals::unregister(const Pending& pending) {
    for (size_t i = 0; i < kNames.size(); ++i) {
        // Only globals unbuilt before and built since are handled: their symbol-table entry is
        // removed and they are re-armed, so the engine builds them again on first use.
        zend_auto_global* global = pending[i] ? auto_global(kNames[i]) : nullptr;
        if (!global || global->armed) continue;
        // $_SERVER and $_ENV stay held by the engine; $_REQUEST goes, read already.
        zend_hash_del(&EG(symbol_table), global->name);
        global->armed = true;
        KLOG(5, "Left {} to be built on first use", kNames[i]);
    }
}

void ScrySuperGlobals::rinit() {
    // _POST is collected only for POST requests; the order here is the order of globals_ and of
    // the report.
    const bool post = request_.request().method() == "POST";
    for (const char* name : {"_SERVER", "_GET", "_POST", "_REQUEST", "_COOKIE", "_ENV", "_FILES"}) {
        if (std::string_view(name) == "_POST" && !post) continue;
        collect(name);
    }
    request_.response_headers().addUpdateCallable("set-cookie",
                                                  [this](std::string_view value) { cookieUpdated(value); });
}

// Entries with numeric keys or undefined values are skipped; each value starts as current with a
// null previous.
void ScrySuperGlobals::collect(std::string_view name) {
    const ZendArray array = KorvaPHP::SuperGlobals::find(name);
    if (!array.get()) {
        KLOG(1, "{} is not an array", name);
        return;
    }
    const KorvaPHP::Redaction redaction;
    Entries entries;
    zend_string* key;
    zval* entry;
    ZEND_HASH_FOREACH_STR_KEY_VAL(array.get(), key, entry) {
        if (!key || Z_TYPE_P(entry) == IS_UNDEF) continue;
        const std::string_view keyText(ZSTR_VAL(key), ZSTR_LEN(key));
        entries.emplace(keyText, Value{variant_of(redaction, name, keyText, entry), KVariant::createNull()});
    }
    ZEND_HASH_FOREACH_END();
    globals_.emplace_back(name, std::move(entries));
}

// Linear search; returns the first collection of that name.
ScrySuperGlobals::Entries* ScrySuperGlobals::find(std::string_view name) {
    for (auto& [globalName, entries] : globals_) {
        if (globalName == name) return &entries;
    }
    return nullptr;
}

// Ignored without a collected _COOKIE. A new cookie is added with a null previous, and an
// unchanged value is left alone. Otherwise previous takes the old current: after a=1, setting a=2
// then a=3 leaves current 3 and previous 2.
void ScrySuperGlobals::cookieUpdated(std::string_view setCookieValue) {
    const auto cookie = Scry::HttpText::parseSetCookie(setCookieValue);
    if (!cookie) {
        KLOG(1, "Invalid cookie update: {}", setCookieValue);
        return;
    }
    Entries* cookies = find("_COOKIE");
    if (!cookies) return;
    const bool masked = secret(KorvaPHP::Redaction(), "_COOKIE", cookie->name);
    KVariant updated =
        masked ? KVariant::createJson(std::string(kMasked)) : KVariant(std::string(cookie->value));
    const auto known = cookies->find(std::string(cookie->name));
    if (known == cookies->end()) {
        KLOG(5, "Added cookie {} => {}", cookie->name, masked ? kMasked : cookie->value);
        cookies->emplace(std::string(cookie->name), Value{std::move(updated), KVariant::createNull()});
        return;
    }
    KLOG(5, "Updated cookie {} => {}", cookie->name, masked ? kMasked : cookie->value);
    if (known->second.current == updated) return;
    known->second.previous = std::move(known->second.current);
    known->second.current = std::move(updated);
}

// A previous value goes out only when it is neither null nor empty.
void ScrySuperGlobals::report() {
    if (!KorvaPHP::message_queue_ready()) return;
    auto& message = request_.request().globals().messages().scrySuperglobals();
    message.Clear();
    message.set_access_token(request_.token_text());
    for (const auto& [name, entries] : globals_) {
        auto& variable = *message.add_variables();
        variable.set_name(name);
        for (const auto& [key, value] : entries) {
            auto& out = *variable.add_values();
            out.set_key(key);
            variant_to_protobuf(value.current, *out.mutable_value());
            if (value.previous.kind() != KVariant::kNull && !value.previous.isEmpty()) {
                variant_to_protobuf(value.previous, *out.mutable_previous_value());
            }
        }
    }
    send(request_, Quorix::MessageType::SCRY_SUPERGLOBALS, message);
}
