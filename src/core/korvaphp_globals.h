#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "core/korvaphp_messages.h"

struct _zend_extension;
namespace ZMQ {
class Context;
}

namespace KorvaPHP {

class ErrorHandler;
class ExecHandler;
class Request;
class SapiHandler;
class SensitiveDataHandler;
namespace JQ {
class ConnectorHandler;
}

// The process root: the reusable report messages, the engine-integration
// handlers, the current request and the process-wide resource slots. One
// object lives from GINIT to GSHUTDOWN; the statics live for the process.
class Globals {
  public:
    static constexpr int kResourceSlots = 16;

    Globals();
    ~Globals();
    Globals(const Globals&) = delete;
    Globals& operator=(const Globals&) = delete;

    // The object of this process, or null outside GINIT..GSHUTDOWN.
    static Globals* instance();

    bool init();
    void done();
    bool initialized() const { return initialized_; }

    // Request hooks, called only while the extension is enabled.
    bool activate();
    bool rinit();
    void rshutdown();
    void deactivate();

    Messages& messages() { return messages_; }
    ErrorHandler& errorHandler() { return *errorHandler_; }
    SapiHandler& sapiHandler() { return *sapiHandler_; }
    ExecHandler& execHandler() { return *execHandler_; }
    SensitiveDataHandler* sensitiveDataHandler() { return sensitiveDataHandler_.get(); }
    JQ::ConnectorHandler& jqConnectorHandler() { return *jqConnectorHandler_; }
    Request* request() { return request_.get(); }
    // Slot `id` from get_global_resource_id().
    std::shared_ptr<void>& resource(int id) { return resources_.at(static_cast<size_t>(id)); }

    static bool startup(_zend_extension* extension);
    static bool minit(int type, int moduleNumber);
    static void mshutdown(int type, int moduleNumber);
    static void shutdown(_zend_extension* extension);

    static int get_global_resource_id();
    static const std::string& tmpdir();
    static const std::optional<std::string>& host_name();
    static const std::string& node_name();
    static ZMQ::Context* zeromq_ctx();
    static bool isSupportedSapi();
    static bool isCliMode();

  private:
    static bool init_globals();
    static bool create_zeromq_context();
    static bool decide_sapi_profile(bool& startTracing);
    static bool start_handlers();
    bool activate_handlers();

    bool initialized_ = false;
    // Built in this order and destroyed in the reverse one.
    Messages messages_;
    std::unique_ptr<ErrorHandler> errorHandler_;
    std::unique_ptr<SapiHandler> sapiHandler_;
    std::unique_ptr<ExecHandler> execHandler_;
    std::unique_ptr<SensitiveDataHandler> sensitiveDataHandler_;
    std::unique_ptr<JQ::ConnectorHandler> jqConnectorHandler_;
    std::unique_ptr<Request> request_;
    std::array<std::shared_ptr<void>, kResourceSlots> resources_;
};

}  // namespace KorvaPHP
