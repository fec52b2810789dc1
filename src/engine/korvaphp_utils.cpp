/*
 * Helpers shared by the engine hooks: reads of superglobals that answer with an empty array or
 * null instead of failing, the conversion of one zval into a protobuf ZVal message, and the
 * sending of messages to the daemon through the MessageQueue instance. Each send returns false,
 * without sending, until that queue exists and is initialized.
 */
#include "engine/korvaphp_utils.h"

#include <cerrno>

#include "engine/korvaphp_value_json.h"
#include "korvaphp.pb.h"
#include "support/klog_repeat_limit.h"
#include "support/klogger.h"
#include "transport/korvaphp_message_queue.h"
#include "transport/zmq_owners.h"

namespace KorvaPHP {

// ---- superglobals -------------------------------------------------------------

ZendArray SuperGlobals::find(std::string_view name) {
    zend_string* key = zend_string_init(name.data(), name.size(), false);
    zval* value = nullptr;
    // zend_is_auto_global also runs the callback of a global that is armed to be built on first
    // use, so looking up such a global like $_SERVER can make the engine build it.
    if (zend_is_auto_global(key)) value = zend_hash_find(&EG(symbol_table), key);
    zend_string_release(key);
    // Neither an auto global nor present in the symbol table: an empty ZendArray.
    if (!value) return ZendArray();
    ZVAL_DEREF(value);
    // A superglobal the script replaced with a non-array, such as $_GET = 1, also gives an empty
    // ZendArray.
    return Z_TYPE_P(value) == IS_ARRAY ? ZendArray(Z_ARRVAL_P(value)) : ZendArray();
}

zval* SuperGlobals::find(std::string_view name, std::string_view key) {
    zval* value = find(name).at(key);
    // Dereferenced so that callers see the referenced value, not the reference.
    if (value) ZVAL_DEREF(value);
    return value;
}

zend_string* SuperGlobals::find_string(std::string_view name, std::string_view key) {
    zval* value = find(name, key);
    // Only strings are returned; any other type gives null, with no conversion.
    return value && Z_TYPE_P(value) == IS_STRING ? Z_STR_P(value) : nullptr;
}

// ---- values ----------------------------------------------------------------------

void zval_to_protobuf(korva::protobuf::KorvaPHP::ZVal& message, const zval* value) {
    using Type = korva::protobuf::KorvaPHP::ZVal;
    // Cleared first, so a reused message keeps no field from an earlier value.
    message.Clear();
    if (value) ZVAL_DEREF(value);
    // A null pointer is taken as undefined and ends as TYPE_UNDEF.
    switch (value ? Z_TYPE_P(value) : IS_UNDEF) {
        case IS_FALSE:
        case IS_TRUE:
            message.set_type(Type::TYPE_BOOL);
            message.set_bool_value(Z_TYPE_P(value) == IS_TRUE);
            break;
        case IS_STRING:
            message.set_type(Type::TYPE_STRING);
            message.set_string_value(Z_STRVAL_P(value), std::strlen(Z_STRVAL_P(value)));
            break;
        case IS_LONG:
            message.set_type(Type::TYPE_LONG);
            message.set_long_value(Z_LVAL_P(value));
            break;
        case IS_DOUBLE:
            message.set_type(Type::TYPE_DOUBLE);
            message.set_double_value(Z_DVAL_P(value));
            break;
        case IS_ARRAY:
        case IS_OBJECT:
            message.set_type(Type::TYPE_JSON);
            // Arrays and objects go as JSON; when ValueJson::of gives nothing, the type stays JSON
            // with no json_value set.
            if (const auto json = ValueJson::of(value)) message.set_json_value(*json);
            break;
        // Null, resources and every other type become TYPE_UNDEF; a PHP null, for example, is sent
        // as undefined.
        default:
            message.set_type(Type::TYPE_UNDEF);
            break;
    }
}

void sensitive_value_to_protobuf(korva::protobuf::KorvaPHP::ZVal& message) {
    message.Clear();
    // A masked value goes as an empty JSON object, so none of its contents reach the daemon.
    message.set_type(korva::protobuf::KorvaPHP::ZVal::TYPE_JSON);
    message.set_json_value("{}");
}

// ---- the worker ----------------------------------------------------------------------

bool message_queue_ready() {
    const MessageQueue* queue = MessageQueue::instance();
    return queue && queue->initialized();
}

bool send_to_daemon(Quorix::ScryMessageWithId&& message) {
    MessageQueue* queue = MessageQueue::instance();
    if (!queue || !queue->initialized()) return false;
    const Quorix::MessageType type = message.type();
    const auto [ok, error] = queue->send(std::move(message));
    // Drops for want of room are counted by the queue and logged once per request.
    if (!ok && error != ENOBUFS)
        KLOG_LIMITED(1, "Failed to send {} : {}", Quorix::messageTypeName(type), ZMQ::errnoAsString(error));
    return ok;
}

bool send_to_daemon(Quorix::MessageType type, uint16_t requestId, const google::protobuf::MessageLite* body) {
    if (!message_queue_ready()) return false;
    Quorix::ScryMessageWithId message = body ? Quorix::ScryMessageWithId::fromProto(type, requestId, *body)
                                             : Quorix::ScryMessageWithId(type, requestId, 0);
    // A message that failed to build is not sent, and the call returns false.
    if (!message.valid()) return false;
    return send_to_daemon(std::move(message));
}

}  // namespace KorvaPHP
