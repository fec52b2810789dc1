// What the features are told about a running script, as the recording probe
// sees it under php-cgi: callbacks of one call in their order, exception
// snapshots, errors with their type names, and the SAPI's header, write and
// flush events.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "engine_probe.h"
#include "php_harness.h"

namespace {

using harness::CgiRequest;
using harness::DaemonFixture;
using harness::PhpConfig;
using harness::ProbeLog;
using harness::TempDir;

class EngineEvents : public ::testing::Test {
  protected:
    EngineEvents() : config_(dir_), probe_(config_) {
        daemon_.connect(config_);
        // The daemon is connected and exception backtrace collection switched on before any test
        // runs a script, so each request of this fixture starts with both.
        config_.set("quorix.scry.collect_backtrace.exceptions", "1");
    }

    // Runs `php` as script.php and returns the events of its request.
    std::vector<std::string> run(const std::string& php) {
        // The script is always written as script.php in dir_, and script_ keeps its full path,
        // which is the file name that exception snapshots are expected to print.
        script_ = dir_.write("script.php", php).string();
        const auto result = harness::run_cgi(config_, CgiRequest(script_));
        // A failed check here does not stop the method: it still returns the request's events, so
        // later expectations can show what the probe saw.
        EXPECT_EQ(result.signal, 0);
        output_ = result.out;
        const auto requests = probe_.requests();
        // The probe log must hold exactly one request; otherwise the whole probe text and the PHP
        // configuration's log are printed.
        EXPECT_EQ(requests.size(), 1u) << probe_.text() << config_.log();
        // With no request, an empty list comes back instead of calling front() on an empty vector,
        // and the test's own comparisons then fail.
        if (requests.empty()) return {};
        // An unbalanced request is reported but still returned.
        EXPECT_TRUE(harness::balanced(requests.front())) << probe_.text();
        return requests.front();
    }

    // The 1-based line of the script that contains `marker`.
    static int line_of(const std::string& php, const std::string& marker) {
        const auto at = php.find(marker);
        EXPECT_NE(at, std::string::npos) << marker;
        // Counts the newlines before the first occurrence of the marker and adds one. For example,
        // a marker on the third line has two newlines before it and gives 3. Only the first
        // occurrence counts, so each marker has to be unique within its script.
        return 1 + static_cast<int>(std::count(php.begin(), php.begin() + static_cast<long>(at), '\n'));
    }

    // Members are built in the order they are declared. dir_ must come before config_, which is
    // built from it, and config_ must come before probe_, whose log lives in config_'s directory.
    // Reordering these fields would hand a constructor a member that has not been built yet.
    DaemonFixture daemon_;
    TempDir dir_;
    PhpConfig config_;
    ProbeLog probe_;
    std::string script_;
    std::string output_;
};

// The events from the first one starting with `first` on, `count` of them.
std::vector<std::string> events_from(const std::vector<std::string>& events, const std::string& first,
                                     size_t count) {
    // `first` must equal an event exactly. It is not a prefix, so the depth and the other fields
    // are part of the search.
    const auto start = std::find(events.begin(), events.end(), first);
    if (start == events.end()) return {};
    // The slice is cut short at the end of the list. For example, with 5 events and the match at
    // index 3, a count of 7 returns min(7, 2) = 2 events.
    return {start,
            start + static_cast<long>(std::min<size_t>(count, static_cast<size_t>(events.end() - start)))};
}

TEST_F(EngineEvents, ByNameCallbacksRunInsideTheGeneralOnes) {
    const auto events = run(R"(<?php
function shout($text) { return strtoupper($text); }
echo shout("a"), strtolower("B"), "\n";
)");
    // Depth counts frames from the script's own {main} at 1: shout is entered at 2 and strtoupper
    // at 3. The by-name pair sits inside strtoupper's internal enter and leave.
    EXPECT_EQ(events_from(events, "enter-user shout depth=2", 7), (std::vector<std::string>{
                                                                      "enter-user shout depth=2",
                                                                      "enter-internal strtoupper depth=3",
                                                                      "enter-by-name strtoupper",
                                                                      "leave-by-name strtoupper",
                                                                      "leave-internal strtoupper live=1",
                                                                      "return-user shout",
                                                                      "leave-user shout live=1",
                                                                  }));
    EXPECT_EQ(
        events_from(events, "enter-internal strtolower depth=2", 2),
        (std::vector<std::string>{"enter-internal strtolower depth=2", "leave-internal strtolower live=1"}))
        << "by-name callbacks run only for their function";
    // Exactly one by-name entry in the whole request, so strtolower got none.
    EXPECT_EQ(harness::starting_with(events, "enter-by-name").size(), 1u);
}

TEST_F(EngineEvents, MainCodeIncludesAndEvalAreFramesOfTheirOwn) {
    dir_.write("part.inc", "<?php return strtoupper('p');\n");
    const auto events = run(R"(<?php
echo include __DIR__ . '/part.inc', eval('return 1;'), "\n";
)");
    // The include and the eval each run as a {main} user frame of their own. The include's frame
    // comes right after the script's, at depth 2, with strtoupper at depth 3 inside it.
    const std::vector<std::string> expected = {"enter-user {main} depth=1", "enter-user {main} depth=2",
                                               "enter-internal strtoupper depth=3"};
    EXPECT_EQ(events_from(events, "enter-user {main} depth=1", 3), expected);
    EXPECT_EQ(harness::starting_with(events, "enter-user {main}").size(), 3u) << "script, include, eval";
}

// Expected format: the code is quoted as text whatever its PHP type. An array code drops the code
// part. A throw from the internal intdiv has no "at file:line", and its frame #0 names only the
// function. An empty message drops the msg part.
TEST_F(EngineEvents, ExceptionSnapshotsNameTheThrowAndTheFrames) {
    const std::string php = R"(<?php
function thrower($code) {
    throw new RuntimeException("boom", $code); // THROW_INT
}
class StringCode extends Exception { public function __construct() { parent::__construct("s"); $this->code = "E42"; } }
class ArrayCode extends Exception { public function __construct() { parent::__construct("a"); $this->code = [1]; } }
class Service {
    public function run() { throw new StringCode(); } // THROW_METHOD
}
try { thrower(42); } catch (Exception $e) {} // CALL_INT
try { (new Service)->run(); } catch (Exception $e) {} // CALL_METHOD
try { throw new ArrayCode(); } catch (Exception $e) {} // THROW_ARRAY
try { intdiv(1, 0); } catch (Error $e) {} // CALL_INTERNAL
try { throw new Exception(); } catch (Exception $e) {} // THROW_EMPTY
echo "END";
)";
    const auto events = run(php);
    const std::string& file = script_;
    // Gives the marker's line number as text, to splice into the expected snapshot lines.
    const auto at = [&](const char* marker) { return std::to_string(line_of(php, marker)); };
    EXPECT_EQ(
        harness::starting_with(events, "exception"),
        (std::vector<std::string>{
            "exception RuntimeException code: '42', msg: 'boom' at " + file + ":" + at("THROW_INT") +  //
                "\n\t#0 " + file + "(" + at("THROW_INT") + "): thrower" +                              //
                "\n\t#1 " + file + "(" + at("CALL_INT") + "): {main}",
            "exception StringCode code: 'E42', msg: 's' at " + file + ":" + at("THROW_METHOD") +  //
                "\n\t#0 " + file + "(" + at("THROW_METHOD") + "): Service::run" +                 //
                "\n\t#1 " + file + "(" + at("CALL_METHOD") + "): {main}",
            "exception ArrayCode, msg: 'a' at " + file + ":" + at("THROW_ARRAY") +  //
                "\n\t#0 " + file + "(" + at("THROW_ARRAY") + "): {main}",
            "exception DivisionByZeroError code: '0', msg: 'Division by zero'"
            "\n\t#0 intdiv"
            "\n\t#1 " +
                file + "(" + at("CALL_INTERNAL") + "): {main}",
            "exception Exception code: '0' at " + file + ":" + at("THROW_EMPTY") +  //
                "\n\t#0 " + file + "(" + at("THROW_EMPTY") + "): {main}",
        }));
    // END in the output shows the script ran on past every catch.
    EXPECT_NE(output_.find("END"), std::string::npos) << output_;
}

TEST_F(EngineEvents, ErrorsCarryTheirTypeNameAndLine) {
    const std::string php = R"(<?php
echo $undefined; // WARNING
echo end(explode(",", "a,b")), "\n"; // NOTICE
echo strlen(null), "\n"; // DEPRECATED
trigger_error("uw", E_USER_WARNING); // USER_WARNING
trigger_error("un", E_USER_NOTICE); // USER_NOTICE
trigger_error("ud", E_USER_DEPRECATED); // USER_DEPRECATED
@trigger_error("silenced", E_USER_WARNING); // SILENCED
echo "END";
)";
    const auto events = run(php);
    // Spaces on both sides, so an expected line reads "error WARNING line=2 Undefined variable
    // ...".
    const auto line = [&](const char* marker) {
        return " line=" + std::to_string(line_of(php, marker)) + " ";
    };
    // The silenced @trigger_error is still reported, as a USER WARNING.
    EXPECT_EQ(harness::starting_with(events, "error"),
              (std::vector<std::string>{
                  "error WARNING" + line("// WARNING") + "Undefined variable $undefined",
                  "error NOTICE" + line("// NOTICE") + "Only variables should be passed by reference",
                  "error DEPRECATED" + line("// DEPRECATED") +
                      "strlen(): Passing null to parameter #1 ($string) of type string is deprecated",
                  "error USER WARNING" + line("// USER_WARNING") + "uw",
                  "error USER NOTICE" + line("// USER_NOTICE") + "un",
                  "error USER DEPRECATED" + line("// USER_DEPRECATED") + "ud",
                  "error USER WARNING" + line("// SILENCED") + "silenced",
              }));
}

TEST_F(EngineEvents, SapiEventsFollowTheOutput) {
    const auto events = run(R"(<?php
header("X-First: 1");
header("X-Second: 2", false);
header_remove("X-First");
http_response_code(202);
echo "abc";
flush();
echo "de";
)");
    std::vector<std::string> sapi;
    // rfind(prefix, 0) == 0 is a prefix test. "write" also matches "write-end", and only an exact
    // "flush" is kept.
    for (const auto& event : events) {
        if (event.rfind("header ", 0) == 0 || event.rfind("send-headers", 0) == 0 ||
            event.rfind("write", 0) == 0 || event == "flush") {
            sapi.push_back(event);
        }
    }
    // Starts at the script's first header, so any SAPI events before it are ignored.
    const auto first = std::find(sapi.begin(), sapi.end(), "header op=0 X-First: 1");
    ASSERT_NE(first, sapi.end()) << probe_.text();
    const std::vector<std::string> rest(first, sapi.end());
    ASSERT_GE(rest.size(), 4u);
    // The expected op values are 0 for header(), 1 for header() with replace set to false, and 2
    // for header_remove().
    EXPECT_EQ(rest[1], "header op=1 X-Second: 2");
    EXPECT_EQ(rest[2], "header op=2 X-First");
    const auto sent = std::find(rest.begin(), rest.end(), "send-headers code=202");
    ASSERT_NE(sent, rest.end()) << "headers go out with the status, before the first write";
    // After the headers (which php-cgi writes itself): the script's two writes, the flush between them.
    const auto body = std::find(sent, rest.end(), "write 3");
    // "write 3" and "write 2" are the byte counts of "abc" and "de". The flush() call sits between
    // their write-end markers.
    EXPECT_EQ(std::vector<std::string>(body, rest.end()),
              (std::vector<std::string>{"write 3", "write-end", "flush", "write 2", "write-end"}));
    // Counting "\nwrite " with its trailing space leaves out the write-end lines themselves, so
    // every write line in the raw probe text must have its own write-end.
    EXPECT_EQ(harness::count(probe_.text(), "write-end"), harness::count(probe_.text(), "\nwrite "));
}

}  // namespace
