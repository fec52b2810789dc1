#pragma once

#include <cstdint>

#include "support/klogger.h"

namespace KorvaPHP {

// Warnings of the message queue worker that are logged once, then not again until the
// set is cleared: at each successful login and at each new request, so that a daemon
// that stays away is reported once per request rather than at every retry.
class LogOnce {
  public:
    enum class Warning : std::uint64_t {
        LoginTimeout = 0x1,
        LoginType = 0x2,
        LoginNack = 0x4,
        RequestIdTimeout = 0x8,
        ConfIdTimeout = 0x10,
        ConfTimeout = 0x20,
        AckTimeout = 0x40,
        Sockets = 0x80,  // the socket life-cycle lines of a reconnect
        Envelope = 0x100,
        ReplyFrames = 0x200,
        BacklogFull = 0x400,
    };

    // True the first time since the last clear(); marks `warning` as logged.
    bool firstTime(Warning warning) {
        if (logged(warning)) return false;
        bits_ |= bit(warning);
        return true;
    }
    bool logged(Warning warning) const { return (bits_ & bit(warning)) != 0; }
    void mark(Warning warning) { bits_ |= bit(warning); }
    void clear() { bits_ = 0; }

    // Logs `text` at level 1 the first time.
    void warn(Warning warning, const char* text) {
        if (firstTime(warning)) KLOG(1, text);
    }

  private:
    static std::uint64_t bit(Warning warning) { return static_cast<std::uint64_t>(warning); }

    std::uint64_t bits_ = 0;
};

}  // namespace KorvaPHP
