#pragma once

#include <sys/types.h>

#include <string>

#include "transport/zmq_owners.h"

// Who may reach the daemon's sockets. An ipc:// socket file gets `socketMode` and
// `socketGroup` (so that only the PHP pools' group can connect); it is bound while the
// process umask lets nobody in, so no one connects before the mode is set. A tcp://
// endpoint must name a loopback address unless `beyondLoopback` says otherwise: any process
// that can reach it can schedule jobs.
namespace Devd {

struct EndpointAccess {
    mode_t socketMode = 0660;
    std::string socketGroup{};  // a group name or number; empty keeps the daemon's group
    bool beyondLoopback = false;
};

// Binds `socket` to `endpoint` under `access`; false with `error` naming the problem.
bool bindEndpoint(ZMQ::Socket& socket, const std::string& endpoint, const EndpointAccess& access,
                  std::string& error);

// Whether a tcp:// endpoint is one the access allows (every other transport passes).
bool endpointAllowed(const std::string& endpoint, const EndpointAccess& access, std::string& error);

// "0660" or "660": an octal mode of permission bits only; false on anything else.
bool parseSocketMode(const std::string& text, mode_t& mode);

}  // namespace Devd
