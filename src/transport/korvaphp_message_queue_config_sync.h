#pragma once

#include <cstdint>
#include <optional>

#include "config.pb.h"
#include "support/kvariant.h"
#include "transport/korvaphp_message_queue_session.h"
#include "transport/korvaphp_message_queue_state.h"

namespace korva::protobuf::Config {
class Set;
class Value;
}  // namespace korva::protobuf::Config

namespace KorvaPHP {

// Keeps the configuration store in step with the daemon: after each login it asks for
// the daemon's configuration id and fetches the configuration when that is newer, and it
// applies the configurations the daemon broadcasts. Worker thread only.
class ConfigSync {
  public:
    explicit ConfigSync(DaemonSession& session) : session_(session) {}

    // The daemon's configuration `received` is newer than `current`: ids may wrap around.
    static bool confIsNewer(std::uint32_t current, std::uint32_t received);
    static KVariant kvariant_from_protobuf(const korva::protobuf::Config::Value& value);
    // The configuration a CONF_ID or CONF reply carries; nullopt, logged, for another type or
    // an unreadable payload.
    static std::optional<korva::protobuf::Config::Set> setFrom(const Quorix::Message& reply,
                                                               Quorix::MessageType expected,
                                                               const char* parseFailureText);
    // Stores `set` and writes it to the cache file.
    static bool applyConf(const korva::protobuf::Config::Set& set);

    WorkerState getConfId();
    WorkerState recvConfId();
    WorkerState getConf();
    WorkerState recvConf();
    // Applies every broadcast waiting on the SUB socket; `current` while all goes well.
    WorkerState recvSubMessages(WorkerState current);

  private:
    DaemonSession& session_;
};

}  // namespace KorvaPHP
