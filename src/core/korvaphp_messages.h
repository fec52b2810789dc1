#pragma once

#include <google/protobuf/arena.h>

#include "ct.pb.h"
#include "korvaphp.pb.h"
#include "monitor.pb.h"
#include "scry.pb.h"

namespace KorvaPHP {

// The report messages a process fills and sends again and again, allocated
// once in one arena. Whoever fills one clears it first.
class Messages {
public:
    Messages();
    Messages(const Messages&) = delete;
    Messages& operator=(const Messages&) = delete;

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
    template <typename Message>
    Message* create() {
        return google::protobuf::Arena::CreateMessage<Message>(&arena_);
    }

    google::protobuf::Arena arena_;
    korva::protobuf::KorvaPHP::RInitData* rinitData_;
    korva::protobuf::KorvaPHP::RShutdownData* rshutdownData_;
    korva::protobuf::CT::Header* ctHeader_;
    korva::protobuf::Monitor::Superglobals* monitorSuperglobals_;
    korva::protobuf::Monitor::Event* monitorEvent_;
    korva::protobuf::Scry::Functions* scryFunctions_;
    korva::protobuf::Scry::Error* scryError_;
    korva::protobuf::Scry::Storage* scryStorage_;
    korva::protobuf::Scry::Superglobals* scrySuperglobals_;
    korva::protobuf::Scry::RequestHeaders* scryRequestHeaders_;
    korva::protobuf::Scry::ResponseHeaders* scryResponseHeaders_;
    korva::protobuf::Scry::RawPostData* scryRawPostData_;
    korva::protobuf::Scry::ResponseBody* scryResponseBody_;
    korva::protobuf::Scry::SqlTransactions* scrySqlTransactions_;
    korva::protobuf::Scry::SqlConnections* scrySqlConnections_;
    korva::protobuf::Scry::SqlQueries* scrySqlQueries_;
};

}  // namespace KorvaPHP
