#pragma once

// What Scry gathers of the HTTP side of a collected request: request and response
// headers, the response body, the raw request body and the superglobals. Each collector
// starts when ScryRequest decides to collect and reports once at request end.

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/kvariant.h"

class ScryRequest;

using ScryUpdateCallable = std::function<void(std::string_view value)>;

// Functions to call with a header's value each time the header is recorded.
class ScryHeaderWatchers {
  public:
    void add(std::string name, ScryUpdateCallable callable) {
        callables_[std::move(name)].push_back(std::move(callable));
    }
    void notify(const std::string& name, std::string_view value) const;

  private:
    std::unordered_map<std::string, std::vector<ScryUpdateCallable>> callables_;
};

class ScryRequestHeaders {
  public:
    explicit ScryRequestHeaders(ScryRequest& request) : request_(request) {}
    void rinit();
    void rshutdown() {}
    std::optional<std::string> value(std::string_view name) const;
    void addUpdateCallable(std::string_view name, ScryUpdateCallable callable);
    void report();

  private:
    ScryRequest& request_;
    std::vector<std::string> lines_;
    std::unordered_map<std::string, std::string> values_;
    ScryHeaderWatchers watchers_;
};

class ScryResponseHeaders {
  public:
    explicit ScryResponseHeaders(ScryRequest& request) : request_(request) {}
    bool rinit();
    void rshutdown() {}
    void update(std::string_view line);
    std::optional<std::string> value(std::string_view name) const;
    void addUpdateCallable(std::string_view name, ScryUpdateCallable callable);
    // Adds a response header line through the engine, as header() would.
    static void addHeader(const std::string& line);
    void report();

  private:
    ScryRequest& request_;
    std::vector<std::string> lines_;
    std::unordered_map<std::string, std::string> values_;
    ScryHeaderWatchers watchers_;
};

// The body as the engine hands it to the server, after every output buffer of the script:
// nothing the script does to its buffers can cut it or see it.
class ScryResponseBody {
  public:
    static constexpr size_t kLimit = size_t{16} << 20;

    explicit ScryResponseBody(ScryRequest& request) : request_(request) {}

    void rinit();
    void rshutdown() {}
    void append(const char* data, size_t length);
    void report();

  private:
    ScryRequest& request_;
    std::string body_;
};

class ScryRawPostData {
  public:
    static constexpr size_t kLimit = size_t{16} << 20;
    static constexpr std::string_view kCutMarker = "...cut...";

    explicit ScryRawPostData(ScryRequest& request) : request_(request) {}
    void rinit();
    void rshutdown() {}
    void report(bool isPost);

  private:
    ScryRequest& request_;
    std::string body_;
};

// The superglobals PHP builds on a script's first use of them ($_SERVER, $_ENV, $_REQUEST).
// Reading one builds it into the script's global variables; what collection built there is
// taken out again, to be built anew on the script's own first use, so that $GLOBALS lists
// what it lists without collection.
class ScryLazySuperGlobals {
  public:
    // Runs `read`, which may build them, and leaves the ones it built unbuilt.
    template <typename Read>
    static void read_unregistered(Read&& read) {
        const Pending pending = unbuilt();
        read();
        unregister(pending);
    }

  private:
    static constexpr std::array<std::string_view, 3> kNames = {"_SERVER", "_ENV", "_REQUEST"};
    using Pending = std::array<bool, kNames.size()>;

    static Pending unbuilt();
    static void unregister(const Pending& pending);
};

class ScrySuperGlobals {
  public:
    struct Value {
        KVariant current;
        KVariant previous;  // null unless the value changed during the request
    };
    // Entries by key, in ascending byte order as reported.
    using Entries = std::map<std::string, Value>;

    explicit ScrySuperGlobals(ScryRequest& request) : request_(request) {}
    void rinit();
    void rshutdown() {}
    void collect(std::string_view name);
    void cookieUpdated(std::string_view setCookieValue);
    void report();

  private:
    Entries* find(std::string_view name);

    ScryRequest& request_;
    std::vector<std::pair<std::string, Entries>> globals_;
};
