/*
 * Implements the ZeroMQ owners. Context and Socket keep their handle in OwnedHandle and give it
 * back through release() when destroyed or overwritten. Message wraps a zmq_msg_t, with valid_
 * tracking whether it is initialized so that it is closed exactly once. Every socket call goes
 * through retry(), which repeats on EINTR and records any other error. send() and receive() check
 * the message's own state first, so an allocation failure or a failed reinit surfaces as the
 * socket's error.
 */
#include "transport/zmq_owners.h"

#include <cerrno>
#include <cstdint>
#include <utility>

namespace ZMQ {

const char* errnoAsString(int error) {
    // Error number 0 maps to an empty string, so a log line shows nothing when no error was
    // recorded.
    return error == 0 ? "" : zmq_strerror(error);
}

// ---- Context ----------------------------------------------------------------

Context::Context() : OwnedHandle(zmq_ctx_new()) {}

bool Context::terminate(bool retryInterrupted) {
    // A context that was already terminated or abandoned counts as terminated successfully.
    if (!handle_) return true;
    // Shutting down first makes blocking calls on the context's sockets fail with ETERM, which
    // lets zmq_ctx_term finish once those sockets are closed.
    zmq_ctx_shutdown(handle_);
    int rc;
    do {
        rc = zmq_ctx_term(handle_);
    } while (rc != 0 && zmq_errno() == EINTR && retryInterrupted);
    errno_ = rc == 0 ? 0 : zmq_errno();
    // After a failed single attempt the context is abandoned: the owner is done with it.
    handle_ = nullptr;
    return rc == 0;
}

// ---- Message ----------------------------------------------------------------

Message::Message() {
    reinit();
}

Message::Message(std::size_t size) {
    // libzmq adds its own header to the size it allocates; keep that sum from wrapping.
    if (size > static_cast<std::size_t>(PTRDIFF_MAX)) {
        errno_ = ENOMEM;
    } else if (zmq_msg_init_size(&msg_, size) == 0) {
        valid_ = true;
    } else {
        errno_ = zmq_errno();
    }
}

Message::~Message() {
    close();
}

Message::Message(Message&& other) noexcept {
    takeFrom(other);
}

Message& Message::operator=(Message&& other) noexcept {
    if (this != &other) {
        close();
        takeFrom(other);
    }
    return *this;
}

void Message::takeFrom(Message& other) {
    errno_ = other.errno_;
    // zmq_msg_move hands over the content without copying the data.
    if (other.valid_ && zmq_msg_init(&msg_) == 0 && zmq_msg_move(&msg_, &other.msg_) == 0) {
        valid_ = true;
        other.close();
    }
}

bool Message::close() {
    if (!valid_) return true;
    // valid_ is cleared first, so a failed close is not attempted again and the message still
    // counts as closed.
    valid_ = false;
    if (zmq_msg_close(&msg_) == 0) return true;
    errno_ = zmq_errno();
    return false;
}

void Message::fail(int error) {
    close();
    errno_ = error;
}

bool Message::reinit() {
    // A message that is still valid is reused as it is; a receive into it replaces its old
    // content.
    if (valid_) return true;
    if (zmq_msg_init(&msg_) != 0) {
        errno_ = zmq_errno();
        return false;
    }
    valid_ = true;
    return true;
}

std::size_t Message::size() const {
    // zmq_msg_size does not modify the message; its C signature just lacks the const.
    return valid_ ? zmq_msg_size(const_cast<zmq_msg_t*>(&msg_)) : 0;
}

std::uint8_t* Message::data() {
    return valid_ ? static_cast<std::uint8_t*>(zmq_msg_data(&msg_)) : nullptr;
}

const std::uint8_t* Message::data() const {
    return valid_ ? static_cast<const std::uint8_t*>(zmq_msg_data(const_cast<zmq_msg_t*>(&msg_))) : nullptr;
}

// ---- Socket -----------------------------------------------------------------

Socket::Socket(const Context& context, int type) : OwnedHandle(zmq_socket(context.handle(), type)) {}

bool Socket::close() {
    if (!handle_) return true;
    // The handle is cleared before closing, so even a failed close leaves the socket forgotten,
    // with the error recorded.
    const int rc = zmq_close(std::exchange(handle_, nullptr));
    if (rc == 0) return true;
    errno_ = zmq_errno();
    return false;
}

template <typename Call>
bool Socket::retry(Call&& call) {
    if (!handle_) {
        errno_ = ENOTSOCK;
        return false;
    }
    // Only EINTR repeats the call; any return other than -1 counts as success.
    while (call() == -1) {
        const int error = zmq_errno();
        if (error != EINTR) {
            errno_ = error;
            return false;
        }
    }
    return true;
}

bool Socket::setOption(int option, const void* value, std::size_t size) {
    return retry([&] { return zmq_setsockopt(handle_, option, value, size); });
}

bool Socket::bind(const std::string& endpoint) {
    return retry([&] { return zmq_bind(handle_, endpoint.c_str()); });
}

bool Socket::unbind(const std::string& endpoint) {
    return retry([&] { return zmq_unbind(handle_, endpoint.c_str()); });
}

bool Socket::connect(const std::string& endpoint) {
    return retry([&] { return zmq_connect(handle_, endpoint.c_str()); });
}

bool Socket::disconnect(const std::string& endpoint) {
    return retry([&] { return zmq_disconnect(handle_, endpoint.c_str()); });
}

bool Socket::send(Message& message, int flags) {
    if (!message.valid()) {
        // A message whose allocation failed reports why.
        errno_ = message.lastErrno() != 0 ? message.lastErrno() : EFAULT;
        return false;
    }
    return retry([&] { return zmq_msg_send(message.get(), handle_, flags); });
}

bool Socket::receive(Message& message, int flags) {
    // An invalid or moved-from message is reinitialized here so that it can take the received
    // content.
    if (!message.reinit()) {
        errno_ = message.lastErrno();
        return false;
    }
    return retry([&] { return zmq_msg_recv(message.get(), handle_, flags); });
}

bool Socket::hasInput() {
    int events = 0;
    std::size_t size = sizeof events;
    // Reading ZMQ_EVENTS never blocks; if the query fails, that counts as no input.
    return retry([&] { return zmq_getsockopt(handle_, ZMQ_EVENTS, &events, &size); }) &&
           (events & ZMQ_POLLIN) != 0;
}

Socket::PollResult Socket::pollIn(long timeoutMs) {
    zmq_pollitem_t item{handle_, 0, ZMQ_POLLIN, 0};
    int ready = 0;
    // ready is assigned inside the call, so it holds the result of the last poll, the one that was
    // not interrupted; 0 means the time ran out.
    if (!retry([&] { return ready = zmq_poll(&item, 1, timeoutMs); })) return PollResult::Failed;
    return ready > 0 ? PollResult::Readable : PollResult::TimedOut;
}

}  // namespace ZMQ
