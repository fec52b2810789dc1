#pragma once

// What the fuzz targets share: received messages built from raw bytes, a scratch
// directory, a logger that formats every message and throws it away, and a check that
// stops the run when a parser breaks its own promise.

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/klogger.h"
#include "transport/quorix_message.h"

namespace Fuzz {

// A broken invariant is a finding like a crash: report it and abort.
inline void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A message as the receiving socket would hand it over: exactly these bytes.
template <typename Received = Quorix::Message>
Received received(const std::uint8_t* data, std::size_t size) {
    Received message;
    ZMQ::Message frame(size);
    require(frame.valid(), "a message of the input's size");
    if (size > 0) std::memcpy(frame.data(), data, size);
    static_cast<ZMQ::Message&>(message) = std::move(frame);
    return message;
}

// Log lines are formatted (the formatting of received values is part of what is tested)
// but go nowhere.
class DiscardingSink : public KLogger::Sink {
  public:
    DiscardingSink() : Sink("fuzz") {}
    bool valid() const override { return true; }
    void print(int, const char*, int, std::string_view, std::string_view) override {}
};

inline void logEverything() {
    static const bool installed = [] {
        KLogger::instance().addSink(std::make_unique<DiscardingSink>(), 5);
        return true;
    }();
    (void)installed;
}

// A fresh directory for the whole run, in memory where the machine has /dev/shm.
class ScratchDirectory {
  public:
    ScratchDirectory() {
        const bool shm = std::filesystem::is_directory("/dev/shm");
        std::string pattern = std::string(shm ? "/dev/shm" : "/tmp") + "/quorix_fuzz.XXXXXX";
        require(mkdtemp(pattern.data()) != nullptr, "a scratch directory");
        path_ = pattern;
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace Fuzz
