#pragma once

// Services of the engine layer that several features share: superglobals,
// PHP values as protocol messages, and handing request messages to the worker.

#include <cstdint>
#include <string_view>

#include "core/php_engine.h"
#include "support/zend/zend_values.h"
#include "transport/quorix_message.h"

namespace google::protobuf {
class MessageLite;
}
namespace korva::protobuf::KorvaPHP {
class ZVal;
}

namespace KorvaPHP {

class SuperGlobals {
  public:
    // The auto-global `name` ("_SERVER", ...), initialised on demand; empty when missing or not an array.
    static ZendArray find(std::string_view name);
    // Its element `key`, or null.
    static zval* find(std::string_view name, std::string_view key);
    // Its element `key` when that is a string.
    static zend_string* find_string(std::string_view name, std::string_view key);
};

// Fills `message` from a PHP value, replacing whatever alternative it held.
void zval_to_protobuf(korva::protobuf::KorvaPHP::ZVal& message, const zval* value);
// Fills `message` as for a QuorixSensitiveValue, which has no public property to show.
void sensitive_value_to_protobuf(korva::protobuf::KorvaPHP::ZVal& message);

// True when the message queue worker of this process is ready to take messages.
bool message_queue_ready();

// Hands a request message to the worker. Logs "Failed to send <TYPE> : <error>" when
// the hand-over fails; false also when the worker is not ready (without logging).
bool send_to_daemon(Quorix::ScryMessageWithId&& message);
// Builds the message of `type` for request `requestId` from `body` (none: empty) and sends it.
// A body that cannot be serialized is dropped (false).
bool send_to_daemon(Quorix::MessageType type, uint16_t requestId, const google::protobuf::MessageLite* body);

}  // namespace KorvaPHP
