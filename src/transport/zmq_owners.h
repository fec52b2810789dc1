#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <zmq.h>

// Thin owners of ZeroMQ handles. Each keeps the error number of its last failed
// operation so that callers can log it after the fact. None of them touches the
// PHP engine; they are used on the PHP thread and on the message queue worker.
namespace ZMQ {

// Text of a ZeroMQ or system error number for log lines; empty for 0.
const char* errnoAsString(int error);

namespace detail {

// An owned ZeroMQ handle and the error number of its last failed operation. Moving
// hands the handle over; `Owner::release()` gives a handle back to ZeroMQ.
template <typename Owner>
class OwnedHandle {
  public:
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;

    bool valid() const { return handle_ != nullptr; }
    void* handle() const { return handle_; }
    int lastErrno() const { return errno_; }

  protected:
    OwnedHandle() = default;
    // Takes the result of a creating call; a null handle records zmq_errno().
    explicit OwnedHandle(void* handle) : handle_(handle), errno_(handle ? 0 : zmq_errno()) {}
    OwnedHandle(OwnedHandle&& other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)), errno_(other.errno_) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            static_cast<Owner*>(this)->release();
            handle_ = std::exchange(other.handle_, nullptr);
            errno_ = other.errno_;
        }
        return *this;
    }
    ~OwnedHandle() = default;

    void* handle_ = nullptr;
    int errno_ = 0;
};

}  // namespace detail

class Context : public detail::OwnedHandle<Context> {
  public:
    // Creates a context; on failure valid() is false and lastErrno() tells why.
    Context();
    ~Context() { release(); }
    Context(Context&&) noexcept = default;
    Context& operator=(Context&&) noexcept = default;

    // Shuts the context down and terminates it. A forked child that inherited the
    // context passes false: one attempt only, as an interrupted wait cannot finish there.
    bool terminate(bool retryInterrupted = true);

    // Forgets a context inherited over fork() without touching it: its I/O threads and
    // their wake-up descriptors belong to the parent, which terminating here would disturb.
    void abandon() { handle_ = nullptr; }

  private:
    friend class detail::OwnedHandle<Context>;
    void release() { terminate(); }
};

class Message {
  public:
    // An empty message, ready to receive into.
    Message();
    // A message of `size` bytes with undefined content.
    explicit Message(std::size_t size);
    ~Message();
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    // A moved-from message is invalid.
    Message(Message&& other) noexcept;
    Message& operator=(Message&& other) noexcept;

    bool valid() const { return valid_; }
    int lastErrno() const { return errno_; }
    bool close();

    std::size_t size() const;
    std::uint8_t* data();
    const std::uint8_t* data() const;
    std::span<const std::uint8_t> bytes() const { return {data(), size()}; }

    // For zmq_msg_* calls; the message must be valid.
    zmq_msg_t* get() { return &msg_; }

  protected:
    // Turns the message into an invalid one that reports `error`.
    void fail(int error);

  private:
    friend class Socket;
    // Makes an invalid message usable again (for receiving).
    bool reinit();
    // Moves the content of `other` here; `other` is left invalid.
    void takeFrom(Message& other);

    zmq_msg_t msg_;
    bool valid_ = false;
    int errno_ = 0;
};

class Socket : public detail::OwnedHandle<Socket> {
  public:
    // No socket: every operation fails with ENOTSOCK.
    Socket() = default;
    // Creates a socket of `type` (ZMQ_DEALER, ZMQ_PUSH ...) in the context.
    Socket(const Context& context, int type);
    // Closes the socket; the linger time is whatever the owner set.
    ~Socket() { close(); }
    Socket(Socket&&) noexcept = default;
    Socket& operator=(Socket&&) noexcept = default;

    bool close();

    // Option setters retry while interrupted.
    bool setOption(int option, const void* value, std::size_t size);
    bool setLinger(int milliseconds) { return setOption(ZMQ_LINGER, &milliseconds, sizeof milliseconds); }
    bool subscribe(std::string_view prefix) { return setOption(ZMQ_SUBSCRIBE, prefix.data(), prefix.size()); }

    bool bind(const std::string& endpoint);
    bool unbind(const std::string& endpoint);
    bool connect(const std::string& endpoint);
    bool disconnect(const std::string& endpoint);

    // Sends and receives retry while interrupted. A sent message is left empty
    // (ZeroMQ took its content without copying). Pass ZMQ_DONTWAIT to fail with
    // EAGAIN instead of waiting.
    bool send(Message& message, int flags = 0);
    bool receive(Message& message, int flags = 0);

    // Whether a message can be received now, without waiting or polling.
    bool hasInput();

    enum class PollResult { Readable, TimedOut, Failed };
    // Waits for input for at most `timeoutMs` (-1: forever), retrying while interrupted.
    PollResult pollIn(long timeoutMs);

  private:
    friend class detail::OwnedHandle<Socket>;
    void release() { close(); }

    // Runs `call` (returning -1 on failure) until it is not interrupted; stores errno.
    template <typename Call>
    bool retry(Call&& call);
};

}  // namespace ZMQ
