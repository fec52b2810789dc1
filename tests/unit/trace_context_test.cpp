// W3C Trace Context: "traceparent" headers as requests bring them, and the trace ids of
// requests that start their own trace.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "support/trace_context.h"

namespace {

// Parses a well-formed header into its trace id and span id, then checks that each malformed
// variant is refused: the empty string, a header without flags, a zero trace or span id, version
// ff, upper-case hex digits and an underscore after the version.
TEST(TraceContext, TraceParents) {
    const auto parent =
        TraceContext::parseTraceParent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->traceId, "4bf92f3577b34da6a3ce929d0e0e4736");
    EXPECT_EQ(parent->spanId, "00f067aa0ba902b7");
    for (const char* bad : {"", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7",
                            "00-00000000000000000000000000000000-00f067aa0ba902b7-01",
                            "00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01",
                            "ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
                            "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01",
                            "00_4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"})
        EXPECT_FALSE(TraceContext::parseTraceParent(bad)) << bad;
}

// Draws 1000 ids and checks each has the trace-id form; the set drops duplicates, so a size of
// 1000 means every id was distinct.
TEST(TraceContext, NewTraceIdsAreValidAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = TraceContext::newTraceId();
        ASSERT_TRUE(TraceContext::isTraceId(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
    // The right length is not enough: 32 zero digits are refused, and so is a 31-digit id.
    EXPECT_FALSE(TraceContext::isTraceId(std::string(32, '0')));
    EXPECT_FALSE(TraceContext::isTraceId("4bf92f3577b34da6a3ce929d0e0e473"));
}

// php-fpm and Apache fork their workers from a parent that may have drawn ids already.
TEST(TraceContext, AForkedWorkerDrawsIdsOfItsOwn) {
    // The parent draws an id before forking, so whatever generator state that sets up is in the
    // memory the child inherits.
    TraceContext::newTraceId();
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string id = TraceContext::newTraceId();
        // _exit skips the test framework's exit handlers in the child; its status is 0 only when
        // the whole id went into the pipe.
        _exit(write(pipeEnds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 1);
    }
    close(pipeEnds[1]);
    std::string childId(32, '\0');
    size_t filled = 0;
    // read may return fewer bytes than asked, so it loops until 32 bytes arrive or the pipe ends.
    while (filled < childId.size()) {
        const ssize_t got = read(pipeEnds[0], childId.data() + filled, childId.size() - filled);
        if (got <= 0) break;
        filled += static_cast<size_t>(got);
    }
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(TraceContext::isTraceId(childId)) << childId;
    // Had the child gone on from the parent's state, its id would equal the parent's next one.
    EXPECT_NE(childId, TraceContext::newTraceId()) << "the child went on with its parent's sequence";
}

}  // namespace
