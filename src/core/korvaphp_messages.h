#pragma once

#include <google/protobuf/arena.h>

#include <cstdint>

#include "ct.pb.h"
#include "korvaphp.pb.h"
#include "monitor.pb.h"
#include "scry.pb.h"

namespace KorvaPHP {

// The report messages a process fills and sends again and again, allocated in
// one arena. Whoever fills one clears it first. Clearing keeps what the arena
// gave out (a oneof's string or message is allocated anew on every set), so the
// arena only grows until recycle() hands it back.
class Messages {
  public:
    Messages();
    Messages(const Messages&) = delete;
    Messages& operator=(const Messages&) = delete;

    // Between requests, when no message is in use: releases the arena once it has grown
    // past a bound and builds the messages anew, so that a long-running process keeps
    // what one request needs, not what all of them ever needed. References taken before
    // are invalid afterwards.
    void recycle();

    korva::protobuf::KorvaPHP::RInitData& rinitData() { return *rinitData_; }
    korva::protobuf::KorvaPHP::RShutdownData& rshutdownData() { return *rshutdownData_; }
    korva::protobuf::CT::Header& ctHeader() { return *ctHeader_; }
    korva::protobuf::Monitor::Superglobals& monitorSuperglobals() { return *monitorSuperglobals_; }
    korva::protobuf::Monitor::Event& monitorEvent() { return *monitorEvent_; }
    korva::protobuf::Scry::Functions& scryFunctions() { return *scryFunctions_; }
    korva::protobuf::Scry::Error& scryError() { return *scryError_; }
    korva::protobuf::Scry::Storage& scryStorage() { return *scryStorage_; }
    korva::protobuf::Scry::Superglobals& scrySuperglobals() { return *scrySuperglobals_; }
    korva::protobuf::Scry::RequestHeaders& scryRequestHeaders() { return *scryRequestHeaders_; }
    korva::protobuf::Scry::ResponseHeaders& scryResponseHeaders() { return *scryResponseHeaders_; }
    korva::protobuf::Scry::RawPostData& scryRawPostData() { return *scryRawPostData_; }
    korva::protobuf::Scry::ResponseBody& scryResponseBody() { return *scryResponseBody_; }
    korva::protobuf::Scry::SqlTransactions& scrySqlTransactions() { return *scrySqlTransactions_; }
    korva::protobuf::Scry::SqlConnections& scrySqlConnections() { return *scrySqlConnections_; }
    korva::protobuf::Scry::SqlQueries& scrySqlQueries() { return *scrySqlQueries_; }

  private:
    // What a long-running process may keep between requests. Requests with large reports
    // (hundreds of SQL statements with backtraces) outgrow it and build their parts anew
    // next time: a process must not keep a megabyte for what one request once needed.
    static constexpr uint64_t kArenaBound = 64 * 1024;

    void create_all();

    template <typename Message>
    Message* create() {
        return google::protobuf::Arena::CreateMessage<Message>(&arena_);
    }

    google::protobuf::Arena arena_;
    korva::protobuf::KorvaPHP::RInitData* rinitData_ = nullptr;
    korva::protobuf::KorvaPHP::RShutdownData* rshutdownData_ = nullptr;
    korva::protobuf::CT::Header* ctHeader_ = nullptr;
    korva::protobuf::Monitor::Superglobals* monitorSuperglobals_ = nullptr;
    korva::protobuf::Monitor::Event* monitorEvent_ = nullptr;
    korva::protobuf::Scry::Functions* scryFunctions_ = nullptr;
    korva::protobuf::Scry::Error* scryError_ = nullptr;
    korva::protobuf::Scry::Storage* scryStorage_ = nullptr;
    korva::protobuf::Scry::Superglobals* scrySuperglobals_ = nullptr;
    korva::protobuf::Scry::RequestHeaders* scryRequestHeaders_ = nullptr;
    korva::protobuf::Scry::ResponseHeaders* scryResponseHeaders_ = nullptr;
    korva::protobuf::Scry::RawPostData* scryRawPostData_ = nullptr;
    korva::protobuf::Scry::ResponseBody* scryResponseBody_ = nullptr;
    korva::protobuf::Scry::SqlTransactions* scrySqlTransactions_ = nullptr;
    korva::protobuf::Scry::SqlConnections* scrySqlConnections_ = nullptr;
    korva::protobuf::Scry::SqlQueries* scrySqlQueries_ = nullptr;
};

}  // namespace KorvaPHP
