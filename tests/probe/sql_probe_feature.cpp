// Scry's SQL recording without Scry, compiled into test builds only (QUORIX_TEST_PROBE):
// when the file "quorix-sql-probe.log" exists in "quorix.tmp_dir", every request records
// its SQL through the driver handlers and appends the three reports to that file, one
// line per entry, so that tests can check the handlers before Scry collects requests.

#include <cstdio>
#include <memory>
#include <string>

#include "core/korvaphp_features.h"
#include "core/korvaphp_globals.h"
#include "core/korvaphp_settings.h"
#include "engine/korvaphp_exec_handler.h"
#include "engine/korvaphp_php_exception.h"
#include "engine/korvaphp_request.h"
#include "scry.pb.h"
#include "sql/drivers/scry_sql_engine.h"
#include "sql/drivers/scry_sql_recording.h"
#include "sql/scry_sql_queries.h"

namespace TestSqlProbe {

namespace {

class Collection final : public Scry::Sql::CollectedRequest {
  public:
    explicit Collection(KorvaPHP::Request& request) : request_(request) {}
    bool collecting() const override { return request_.tracing(); }
    std::shared_ptr<const Scry::Sql::Backtrace> backtrace() override {
        return backtraces_.capture(request_.globals().execHandler().top_frame());
    }
    // After the records that share it are let go of.
    void reset() { backtraces_.clear(); }
    std::string_view access_token() const override { return "probe"; }
    KTime started() const override { return request_.started(); }

  private:
    KorvaPHP::Request& request_;
    Scry::Sql::BacktraceStore backtraces_;
};

class ProbeRequest final : public KorvaPHP::FeatureRequest {
  public:
    explicit ProbeRequest(KorvaPHP::Request& request) : request_(request), collection_(request) {}

    bool activate() override {
        path_ = KorvaPHP::Globals::tmpdir() + "quorix-sql-probe.log";
        if (std::FILE* exists = std::fopen(path_.c_str(), "r")) {
            std::fclose(exists);
        } else {
            return true;
        }
        queries_ = Scry::Sql::make_recorder(collection_, request_);
        return true;
    }

    void rshutdown() override {
        if (!queries_) return;
        queries_->rshutdown();
        write_reports();
        // The records let go of the PHP values they hold while the engine can still free them.
        queries_->reset();
        collection_.reset();
    }

    void deactivate() override { queries_.reset(); }

  private:
    void write_reports() const {
        std::FILE* out = std::fopen(path_.c_str(), "a");
        if (!out) return;
        korva::protobuf::Scry::SqlConnections connections;
        korva::protobuf::Scry::SqlTransactions transactions;
        korva::protobuf::Scry::SqlQueries statements;
        if (queries_->report_connections(connections)) {
            for (const auto& entry : connections.connections())
                std::fprintf(out, "connection %s\n", entry.ShortDebugString().c_str());
        }
        if (queries_->report_transactions(transactions)) {
            for (auto entry : transactions.transactions()) {
                entry.clear_duration();
                std::fprintf(out, "transaction %s\n", entry.ShortDebugString().c_str());
            }
        }
        if (queries_->report_queries(statements)) {
            for (auto entry : statements.queries()) {
                std::fprintf(out, "frames %d\n", entry.backtrace().frames_size());
                entry.clear_backtrace();
                // Times differ from run to run.
                entry.clear_duration();
                entry.clear_started();
                std::fprintf(out, "query %s\n", entry.ShortDebugString().c_str());
            }
        }
        std::fclose(out);
    }

    KorvaPHP::Request& request_;
    Collection collection_;
    std::string path_;
    std::unique_ptr<Scry::Sql::Queries> queries_;
};

class Probe final : public KorvaPHP::Feature {
  public:
    bool enabled() const override { return true; }
    bool minit(int, int) override { return true; }
    void mshutdown(int, int) override {}
    std::unique_ptr<KorvaPHP::FeatureRequest> create_request(KorvaPHP::Request& request) override {
        return std::make_unique<ProbeRequest>(request);
    }
};

const KorvaPHP::Features::Registration registration(KorvaPHP::FeatureRank::Recorder,
                                                    std::make_unique<Probe>());

}  // namespace

}  // namespace TestSqlProbe
