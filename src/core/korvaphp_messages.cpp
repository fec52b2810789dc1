/*
 * Keeps one instance of each report message type in a single arena. The constructor builds all of
 * them, and recycle() reuses them across requests. Only when the arena has grown past kArenaBound
 * does recycle() reset it and build a fresh set.
 */
#include "core/korvaphp_messages.h"

namespace KorvaPHP {

Messages::Messages() {
    create_all();
}

void Messages::recycle() {
    // Below the bound the same message objects are kept for the next request.
    if (arena_.SpaceAllocated() <= kArenaBound) return;
    // Reset frees every message in the arena, so create_all must rebuild every pointer; any
    // pointer held from before is invalid.
    arena_.Reset();
    create_all();
}

void Messages::create_all() {
    rinitData_ = create<korva::protobuf::KorvaPHP::RInitData>();
    rshutdownData_ = create<korva::protobuf::KorvaPHP::RShutdownData>();
    ctHeader_ = create<korva::protobuf::CT::Header>();
    monitorSuperglobals_ = create<korva::protobuf::Monitor::Superglobals>();
    monitorEvent_ = create<korva::protobuf::Monitor::Event>();
    scryFunctions_ = create<korva::protobuf::Scry::Functions>();
    scryError_ = create<korva::protobuf::Scry::Error>();
    scryStorage_ = create<korva::protobuf::Scry::Storage>();
    scrySuperglobals_ = create<korva::protobuf::Scry::Superglobals>();
    scryRequestHeaders_ = create<korva::protobuf::Scry::RequestHeaders>();
    scryResponseHeaders_ = create<korva::protobuf::Scry::ResponseHeaders>();
    scryRawPostData_ = create<korva::protobuf::Scry::RawPostData>();
    scryResponseBody_ = create<korva::protobuf::Scry::ResponseBody>();
    scrySqlTransactions_ = create<korva::protobuf::Scry::SqlTransactions>();
    scrySqlConnections_ = create<korva::protobuf::Scry::SqlConnections>();
    scrySqlQueries_ = create<korva::protobuf::Scry::SqlQueries>();
}

}  // namespace KorvaPHP
