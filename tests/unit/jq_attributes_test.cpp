// The Job Queue's engine-free model: the attribute lists that job definitions, job
// options, schedules and queue definitions write and read, and every validation text.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "jq/jq_cli_job.h"
#include "support/kutils.h"
#include "jq/jq_exception.h"
#include "jq/jq_http_job.h"
#include "jq/jq_job.h"
#include "jq/jq_job_options.h"
#include "jq/jq_queue_definition.h"
#include "jq/jq_recurring_schedule.h"
#include "jq/jq_scheduled_time.h"

namespace {

using namespace KorvaPHP::JQ;
using ZValType = korva::protobuf::KorvaPHP::ZVal;
using Option = JobOptions::Option;

// One attribute as "type:value" text, so that a whole list compares as one map.
std::string show(const ZValType& value) {
    // Each value type gets its own prefix. Any type not listed becomes "other", so an unexpected
    // type still shows as a mismatch instead of being dropped.
    switch (value.type()) {
        case ZValType::TYPE_LONG:
            return "int:" + std::to_string(value.long_value());
        case ZValType::TYPE_BOOL:
            return std::string("bool:") + (value.bool_value() ? "true" : "false");
        case ZValType::TYPE_STRING:
            return "string:" + value.string_value();
        case ZValType::TYPE_JSON:
            return value.has_json_value() ? "json:" + value.json_value() : "json:<none>";
        case ZValType::TYPE_TIMESTAMP:
            // Seconds and nanos are joined without zero padding, so {1700000000, 250000000} gives
            // "time:1700000000.250000000".
            return "time:" + std::to_string(value.timestamp_value().seconds()) + "." +
                   std::to_string(value.timestamp_value().nanos());
        default:
            return "other";
    }
}

// The std::map orders entries by attribute number, so two lists compare equal whatever order they
// were written in. If a number appears twice, the later value wins here.
std::map<int, std::string> shown(const AttrList& list) {
    std::map<int, std::string> result;
    for (const auto& [number, value] : list.attributes())
        result[number] = show(value);
    return result;
}

// Runs any writer on an empty list and returns the shown form of what it wrote.
template <typename Writer>
std::map<int, std::string> written(const Writer& write) {
    AttrList list;
    write(list);
    return shown(list);
}

// Returns the message of the thrown Exception and records a failure if its kind is not the one
// expected. Other exception types pass through and fail the test. When nothing is thrown, the
// marker text matches no expected message.
std::string thrown_text(const std::function<void()>& action, Error expectedKind) {
    try {
        action();
    } catch (const Exception& error) {
        EXPECT_EQ(error.kind(), expectedKind) << error.what();
        return error.what();
    }
    return "<nothing thrown>";
}

// ---- job definitions --------------------------------------------------------------------

struct DefinitionCase {
    const char* name;
    // A factory rather than an object, so each case builds its own fresh definition.
    std::function<std::unique_ptr<JobDefinition>()> make;
    std::map<int, std::string> attributes;
};

// Each case lists the complete set of attributes it must write. Attribute 1 is 1 for every CLI
// case and 0 for every HTTP case. For HTTP, 15 follows the method (get 0, post 1, put 2) and 16
// the content type, which is why "put" with 2 writes 2 and 2.
TEST(JqDefinitionAttributes, EachFormWritesItsNumbers) {
    const std::vector<DefinitionCase> cases = {
        {"CLI job without name or environment",
         [] { return std::make_unique<CliJob>("/bin/echo hi"); },
         {{1, "int:1"}, {6, "string:/bin/echo hi"}}},
        {"CLI job with name and environment",
         [] {
             auto job = std::make_unique<CliJob>("run");
             job->set_name("nightly");
             job->set_variable("A", "1");
             job->set_variable("B", "x\"y");
             // Setting A again replaces its value, so the JSON holds A once with "2"; the quote in
             // B's value is escaped.
             job->set_variable("A", "2");
             return job;
         },
         {{1, "int:1"},
          {3, "string:nightly"},
          {6, "string:run"},
          {13, "json:{\"A\":\"2\",\"B\":\"x\\\"y\"}"}}},
        {"HTTP job by the constructor's defaults",
         [] { return std::make_unique<HttpJob>("https://example.test/run", "POST", 0); },
         {{1, "int:0"}, {6, "string:https://example.test/run"}, {15, "int:1"}, {16, "int:0"}}},
        {"HTTP job with every part",
         [] {
             // The lowercase method name is accepted. Body parameters, headers and query arguments
             // each get their own number: 12, 13 and 14.
             auto job = std::make_unique<HttpJob>("http://h/p", "put", 2);
             job->set_name("n");
             job->add_header("X-A", "a");
             job->add_query_argument("q", "1");
             // Body parameter values are JSON text and are embedded as JSON, so the array stays an
             // array and the quoted text becomes a plain string. Header and query values are
             // always written as strings.
             job->add_body_param("k", "[1,2]");
             job->add_body_param("s", "\"v\"");
             return job;
         },
         {{1, "int:0"},
          {3, "string:n"},
          {6, "string:http://h/p"},
          {12, "json:{\"k\":[1,2],\"s\":\"v\"}"},
          {13, "json:{\"X-A\":\"a\"}"},
          {14, "json:{\"q\":\"1\"}"},
          {15, "int:2"},
          {16, "int:2"}}},
        {"HTTP job with a raw body",
         [] {
             auto job = std::make_unique<HttpJob>("http://h", "post", 1);
             // A raw body is written as string attribute 17, and no attribute 12 appears.
             job->set_raw_body("a=1");
             return job;
         },
         {{1, "int:0"}, {6, "string:http://h"}, {15, "int:1"}, {16, "int:1"}, {17, "string:a=1"}}},
        {"HTTP job turned GET after a body parameter keeps it",
         [] {
             auto job = std::make_unique<HttpJob>("http://h", "post", 0);
             job->add_body_param("k", "1");
             // Switching to GET afterwards only changes 15 to 0; the body parameter already added
             // is still written as 12.
             job->set_method("GET");
             return job;
         },
         {{1, "int:0"}, {6, "string:http://h"}, {12, "json:{\"k\":1}"}, {15, "int:0"}, {16, "int:0"}}},
        {"HTTP body parameter that could not be encoded",
         [] {
             auto job = std::make_unique<HttpJob>("http://h", "post", 0);
             // nullopt here is a value that could not be encoded. It still produces attribute 12,
             // typed as JSON but without a value.
             job->add_body_param("k", std::nullopt);
             return job;
         },
         {{1, "int:0"}, {6, "string:http://h"}, {12, "json:<none>"}, {15, "int:1"}, {16, "int:0"}}},
        {"name cut at a NUL byte",
         [] {
             auto job = std::make_unique<CliJob>("run");
             // The string holds five bytes including a NUL, and only the "ab" before it is written
             // as the name.
             job->set_name(std::string("ab\0cd", 5));
             return job;
         },
         {{1, "int:1"}, {3, "string:ab"}, {6, "string:run"}}},
    };
    for (const auto& c : cases) {
        const auto definition = c.make();
        // On a mismatch, the case name is printed with the failure.
        EXPECT_EQ(written([&](AttrList& list) { definition->to_protobuf(list); }), c.attributes) << c.name;
    }
}

TEST(JqDefinitionAttributes, ReadBackGivesTheSameAttributes) {
    HttpJob job("https://h/x", "put", 1);
    job.set_name("n");
    job.add_header("H", "v");
    job.add_query_argument("q", "w");
    job.add_body_param("b", "{\"x\":true}");
    AttrList list;
    job.to_protobuf(list);
    // create with the Http type reads the list back. Writing the rebuilt job again must give the
    // same map, so writing and reading agree on every part set here. The Unknown type yields no
    // definition at all.
    const auto rebuilt = JobDefinition::create(JobDefinition::Type::Http, list);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(written([&](AttrList& again) { rebuilt->to_protobuf(again); }), shown(list));
    EXPECT_EQ(JobDefinition::create(JobDefinition::Type::Unknown, list), nullptr);
}

TEST(JqDefinitionAttributes, ReadingSkipsWrongTypesAndJsonThatIsNoArray) {
    AttrList list;
    attr::put_int(list, 3, 5);                  // a name must be a string
    attr::put_json(list, 12, "\"text\"");       // decodes to a string, not an array
    attr::put_json(list, 13, "[\"a\",\"b\"]");  // a list: keys are the positions
    attr::put_int(list, 15, 9);                 // above the last method: unset
    // Reading skips a name stored as an integer and body JSON that decodes to a plain string. A
    // JSON list of headers is taken with the positions as keys, so index 1 becomes key "1" with
    // value "b". Method number 9 leaves the method unset, which method_name reports as "undef".
    HttpJob job(list);
    EXPECT_EQ(job.name(), std::nullopt);
    EXPECT_TRUE(job.body_params().empty());
    ASSERT_EQ(job.headers().entries().size(), 2u);
    EXPECT_EQ(job.headers().entries()[1], (KeyValueList::Entry{"1", "b"}));
    EXPECT_EQ(job.method_name(), "undef");
}

struct RefusalCase {
    const char* name;
    std::function<void()> action;
    Error kind;
    std::string text;
};

// Each action must throw an Exception of the given kind whose message equals the given text
// exactly.
void expect_refusals(const std::vector<RefusalCase>& cases) {
    for (const auto& c : cases)
        EXPECT_EQ(thrown_text(c.action, c.kind), c.text) << c.name;
}

TEST(JqDefinitionValidation, RefusesWithTheScriptsText) {
    expect_refusals({
        {"ftp URL", [] { HttpJob("ftp://h/x", "post", 0); }, Error::InvalidArgument, "Not a valid url"},
        {"line break in the URL", [] { HttpJob("http://h/\nx", "post", 0); }, Error::InvalidArgument,
         "Not a valid url"},
        {"URL not at the start", [] { HttpJob(" http://h", "post", 0); }, Error::InvalidArgument,
         "Not a valid url"},
        {"unknown method", [] { HttpJob("http://h", "DELETE", 0); }, Error::InvalidArgument,
         "Invalid $method 'DELETE'"},
        {"method checked before the URL", [] { HttpJob("ftp://h", "patch", 0); }, Error::InvalidArgument,
         "Invalid $method 'patch'"},
        {"content type 3", [] { HttpJob("http://h", "get", 3); }, Error::InvalidMethod,
         "Invalid $contentType value"},
        {"content type 256", [] { HttpJob("http://h", "post", 0).set_content_type(256); },
         Error::InvalidMethod, "Invalid $contentType value"},
        {"body parameter on GET", [] { HttpJob("http://h", "get", 0).add_body_param("k", "1"); },
         Error::InvalidMethod, "Job does not accept body params"},
        {"raw body on GET", [] { HttpJob("http://h", "get", 0).set_raw_body("x"); }, Error::InvalidMethod,
         "Job does not accept body params"},
        {"parameter after a raw body",
         [] {
             HttpJob job("http://h", "post", 0);
             job.set_raw_body("x");
             job.add_body_param("k", "1");
         },
         Error::InvalidMethod, "setRawBody() is already called"},
        {"raw body after a parameter",
         [] {
             HttpJob job("http://h", "post", 0);
             job.add_body_param("k", "1");
             job.set_raw_body("x");
         },
         Error::InvalidMethod, "addBodyParam() is already called"},
        {"body of a job not yet queued",
         [] {
             HttpJob job("http://h", "post", 0);
             // A raw body set on the job does not count as a body for body(), which needs a body
             // supplied through set_body.
             job.set_raw_body("x");
             (void)job.body();
         },
         Error::InvalidMethod, "Job is not queued"},
        {"unterminated quote", [] { CliJob("echo \"open"); }, Error::InvalidArgument,
         KUtils::CmdLine("echo \"open").error()},
    });
}

// Returns the job by value, so a test can call methods on it directly.
HttpJob http_job(std::string_view url, std::string_view method, long contentType) {
    return HttpJob(url, method, contentType);
}

TEST(JqDefinitionValidation, AcceptsAndReportsTheBody) {
    // "Post" is accepted and stored as "post", and body() stays nullopt until set_body supplies
    // one.
    auto job = http_job("https://h", "Post", 0);
    EXPECT_EQ(job.method_name(), "post");
    EXPECT_EQ(job.body(), std::nullopt);
    job.set_body("from the daemon");
    // A later raw body does not change what body() reports once set_body has run.
    job.set_raw_body("x");
    EXPECT_EQ(job.body(), "from the daemon");
    // A GET job reports an empty body instead of nullopt.
    EXPECT_EQ(http_job("http://h", "get", 0).body(), "");
    EXPECT_EQ(CliJob("/bin/true").command(), "/bin/true");
}

// ---- job options ------------------------------------------------------------------------

struct OptionsCase {
    const char* name;
    std::function<void(JobOptions&)> set;
    std::map<int, std::string> jobLevel;
    std::map<int, std::string> queueLevel;
};

// The same option has different numbers at job and queue level. Priority is 5 or 4, SSL check 19
// or 14, timeout 9 or 5, allowed retries 10 or 6, retry wait 11 or 7, persist output 21 or 16,
// retry algorithm 22 or 18, and maximum retry wait 23 or 19. Unset options write nothing, while an
// allowed-retries value of 0 is still written.
TEST(JqOptionsAttributes, JobAndQueueNumbering) {
    const std::vector<OptionsCase> cases = {
        {"nothing set", [](JobOptions&) {}, {}, {}},
        {"priority 2 and no SSL check",
         [](JobOptions& options) {
             options.set(Option::Priority, 2);
             options.set_validate_ssl(false);
         },
         {{5, "int:2"}, {19, "bool:false"}},
         {{4, "int:2"}, {14, "bool:false"}}},
        {"timeout",
         [](JobOptions& options) { options.set(Option::Timeout, 30); },
         {{9, "int:30"}},
         {{5, "int:30"}}},
        {"allowed retries",
         [](JobOptions& options) { options.set(Option::AllowedRetries, 0); },
         {{10, "int:0"}},
         {{6, "int:0"}}},
        {"retry wait time",
         [](JobOptions& options) { options.set(Option::RetryWaitTime, 7); },
         {{11, "int:7"}},
         {{7, "int:7"}}},
        {"persist output",
         [](JobOptions& options) { options.set(Option::PersistOutput, 2); },
         {{21, "int:2"}},
         {{16, "int:2"}}},
        {"retry algorithm",
         [](JobOptions& options) { options.set(Option::RetryAlgorithm, 4); },
         {{22, "int:4"}},
         {{18, "int:4"}}},
        {"maximum retry wait time",
         [](JobOptions& options) { options.set(Option::MaxRetryWaitTime, 2147483); },
         {{23, "int:2147483"}},
         {{19, "int:2147483"}}},
    };
    for (const auto& c : cases) {
        JobOptions options;
        c.set(options);
        EXPECT_EQ(written([&](AttrList& list) { options.to_protobuf(list, JobOptions::Level::Job); }),
                  c.jobLevel)
            << c.name;
        EXPECT_EQ(written([&](AttrList& list) { options.to_protobuf(list, JobOptions::Level::Queue); }),
                  c.queueLevel)
            << c.name;
        // Writing and then reading at the same level must give options equal to the original,
        // compared with operator==.
        for (const auto level : {JobOptions::Level::Job, JobOptions::Level::Queue}) {
            AttrList list;
            options.to_protobuf(list, level);
            JobOptions back;
            back.from_protobuf(list, level);
            EXPECT_EQ(back, options) << c.name;
        }
    }
}

// Reading without a level uses the job numbering. Priority 4 and persist output 300 are out of
// range and end up unset, and the persist value 1 set beforehand is gone too. A timeout of
// 4294967296 + 12 keeps only its low 32 bits, giving 12. A retries value stored as a string is not
// read.
TEST(JqOptionsAttributes, ReadingCapsEnumerationsAndKeepsLow32Bits) {
    AttrList list;
    attr::put_int(list, 5, 4);
    attr::put_int(list, 21, 300);
    attr::put_int(list, 9, (std::int64_t{1} << 32) + 12);
    attr::put_string(list, 10, "3");  // wrong type: not read
    JobOptions options;
    options.set(Option::PersistOutput, 1);
    options.from_protobuf(list);
    EXPECT_EQ(options.get(Option::Priority), std::nullopt);
    EXPECT_EQ(options.get(Option::PersistOutput), std::nullopt);
    EXPECT_EQ(options.get(Option::Timeout), 12);
    EXPECT_EQ(options.get(Option::AllowedRetries), std::nullopt);
}

// The setter text names the setter's own parameter, such as $seconds or $retries. The constructor
// text names the option itself, such as $timeout or $allowedRetries.
struct RangeCase {
    Option option;
    std::int64_t value;
    bool accepted;
    const char* setterText;
    const char* constructorText;
};

// Priority 3 is accepted but 4 and 260 are refused. A timeout must be above zero and below
// 2147484, so 2147483 passes. Allowed retries must be zero or more and below 2 to the power 31.
// Retry wait may be zero but not 2147484, and maximum retry wait may not be zero. Retry algorithm
// 5 and persist output 3 or -1 are refused.
TEST(JqOptionsValidation, RangesAndTexts) {
    const std::vector<RangeCase> cases = {
        {Option::Priority, 3, true, "", ""},
        {Option::Priority, 4, false, "Invalid $priority value", "Invalid $priority value"},
        {Option::Priority, 260, false, "Invalid $priority value", "Invalid $priority value"},
        {Option::Timeout, 2147483, true, "", ""},
        {Option::Timeout, 0, false,
         "$seconds must be a positive integer value greater than zero and less than 2147484",
         "$timeout must be a positive integer value greater than zero and less than 2147484"},
        {Option::Timeout, 2147484, false,
         "$seconds must be a positive integer value greater than zero and less than 2147484",
         "$timeout must be a positive integer value greater than zero and less than 2147484"},
        {Option::AllowedRetries, 0, true, "", ""},
        {Option::AllowedRetries, -1, false, "$retries must be a positive or zero integer value",
         "$allowedRetries must be a positive or zero integer value"},
        {Option::AllowedRetries, std::int64_t{1} << 31, false,
         "$retries must be a positive or zero integer value",
         "$allowedRetries must be a positive or zero integer value"},
        {Option::RetryWaitTime, 0, true, "", ""},
        {Option::RetryWaitTime, 2147484, false,
         "$seconds must be a positive or zero integer value less than 2147484",
         "$retryWaitTime must be a positive or zero integer value less than 2147484"},
        {Option::MaxRetryWaitTime, 0, false, "$seconds must be a positive integer value less than 2147484",
         "$maxRetryWaitTime must be a positive integer value greater than zero and less than 2147484"},
        {Option::RetryAlgorithm, 5, false, "Invalid $algorithm value", "Invalid $retryAlgorithm value"},
        {Option::PersistOutput, 3, false, "Invalid $persist value", "Invalid $persistOutput value"},
        {Option::PersistOutput, -1, false, "Invalid $persist value", "Invalid $persistOutput value"},
    };
    for (const auto& c : cases) {
        for (const auto caller : {JobOptions::Caller::Setter, JobOptions::Caller::Constructor}) {
            JobOptions options;
            // Priority starts at 2 and every other option at 1, so a refused value can be told
            // apart from an unset option.
            options.set(c.option, 1 + static_cast<int>(c.option == Option::Priority));  // an earlier value
            const auto before = options.get(c.option);
            if (c.accepted) {
                options.set(c.option, c.value, caller);
                EXPECT_EQ(options.get(c.option), c.value);
                continue;
            }
            const char* text = caller == JobOptions::Caller::Setter ? c.setterText : c.constructorText;
            EXPECT_EQ(thrown_text([&] { options.set(c.option, c.value, caller); }, Error::InvalidArgument),
                      text)
                << c.value;
            // A refused value must leave the earlier value in place.
            EXPECT_EQ(options.get(c.option), before) << "a refused value leaves the option as it was";
        }
    }
}

// ---- schedules --------------------------------------------------------------------------

TEST(JqScheduleAttributes, EachFormWritesItsNumber) {
    // A scheduled time writes timestamp attribute 7 and a recurring schedule writes cron text as
    // 8. A default scheduled time writes nothing. A cron text refused by set_cron writes nothing
    // and leaves expression unset, while the constructor throws instead, as the validation test
    // shows.
    EXPECT_EQ(written([](AttrList& list) {
                  ScheduledTime({1700000000, 250000000}).to_protobuf(list);
              }),
              (std::map<int, std::string>{{7, "time:1700000000.250000000"}}));
    EXPECT_EQ(written([](AttrList& list) { ScheduledTime().to_protobuf(list); }),
              (std::map<int, std::string>{}));
    EXPECT_EQ(written([](AttrList& list) { RecurringSchedule("*/5 * * * *").to_protobuf(list); }),
              (std::map<int, std::string>{{8, "string:*/5 * * * *"}}));
    RecurringSchedule invalid;
    invalid.set_cron("not cron");
    EXPECT_EQ(written([&](AttrList& list) { invalid.to_protobuf(list); }), (std::map<int, std::string>{}));
    EXPECT_EQ(invalid.expression(), std::nullopt);
}

TEST(JqScheduleAttributes, RebuiltScheduleFollowsThePrecedence) {
    AttrList both;
    attr::put_time(both, 7, {5, 0});
    attr::put_string(both, 8, "@daily");
    AttrList cronOnly;
    attr::put_string(cronOnly, 8, "@daily");
    AttrList wrongType;
    attr::put_string(wrongType, 7, "5");
    const Timestamp jobTime{9, 1};

    // Attribute 7 takes precedence over 8, and 8 alone gives a recurring schedule. A 7 of the
    // wrong type is ignored, and the job's own time becomes the scheduled time. With neither and
    // no job time, no schedule is created.
    auto schedule = Schedule::create(both, jobTime);
    ASSERT_NE(schedule, nullptr);
    EXPECT_EQ(schedule->kind(), Schedule::Kind::ScheduledTime);
    EXPECT_EQ(schedule->time(), (Timestamp{5, 0}));
    schedule = Schedule::create(cronOnly, jobTime);
    ASSERT_NE(schedule, nullptr);
    EXPECT_EQ(schedule->kind(), Schedule::Kind::Recurring);
    schedule = Schedule::create(wrongType, jobTime);
    ASSERT_NE(schedule, nullptr);
    EXPECT_EQ(schedule->time(), jobTime);
    EXPECT_EQ(Schedule::create(wrongType, std::nullopt), nullptr);
}

TEST(JqScheduleValidation, MalformedCronCarriesTheParsersText) {
    // The expected text comes from CronSchedule's own error for the same expression, so the test
    // follows the parser's wording.
    EXPECT_EQ(thrown_text([] { RecurringSchedule("61 * * * *"); }, Error::InvalidArgument),
              CronSchedule("61 * * * *", true).error());
}

// ---- date-time text ---------------------------------------------------------------------

struct MicroCase {
    Timestamp time;
    const char* text;
};

// Nanoseconds are rounded half up to microseconds, so 1500 gives 000002 and 1499 gives 000001.
// When 999999500 or more rounds to a full million, it carries into the seconds, so 10 becomes
// "11.000000".
TEST(JqDateText, RoundsHalfUpAndCarriesIntoTheSeconds) {
    const std::vector<MicroCase> cases = {
        {{10, 1500}, "10.000002"},      {{10, 1499}, "10.000001"},      {{10, 250000000}, "10.250000"},
        {{10, 999999499}, "10.999999"}, {{10, 999999500}, "11.000000"}, {{10, 999999999}, "11.000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_date_text(c.time), c.text) << c.time.nanos;
}

// ---- queue definitions and jobs ---------------------------------------------------------

TEST(JqQueueDefinitionAttributes, PriorityAndDefaultOptions) {
    QueueDefinition definition;
    // An empty definition writes nothing. With a priority and default options, the priority is
    // written as 2 and the options use queue numbering, so a timeout of 60 becomes 5.
    EXPECT_EQ(written([&](AttrList& list) { definition.to_protobuf(list); }), (std::map<int, std::string>{}));
    definition.set_priority(3);
    JobOptions options;
    options.set(Option::Timeout, 60);
    definition.set_default_options(options);
    EXPECT_EQ(written([&](AttrList& list) { definition.to_protobuf(list); }),
              (std::map<int, std::string>{{2, "int:3"}, {5, "int:60"}}));
    // -1, 4 and 256 are all refused, and the priority set before stays 3.
    for (const std::int64_t bad : {-1, 4, 256}) {
        EXPECT_EQ(thrown_text([&] { definition.set_priority(bad); }, Error::InvalidArgument),
                  "Invalid $priority value");
    }
    EXPECT_EQ(definition.priority(), 3);
}

TEST(JqQueueDefinitionAttributes, ReadingAlwaysGivesDefaultOptionsAndSkipsBadValues) {
    AttrList list;
    attr::put_int(list, 2, 7);
    attr::put_int(list, 7, 15);
    attr::put_int(list, 20, 1);
    // Priority 7 is out of range and stays unset, while 7 read at queue numbering is a retry wait
    // of 15. Default options are always present, even when read from an empty list.
    const QueueDefinition definition = QueueDefinition::from_protobuf(list);
    EXPECT_EQ(definition.priority(), std::nullopt);
    ASSERT_TRUE(definition.default_options());
    EXPECT_EQ(definition.default_options()->get(Option::RetryWaitTime), 15);
    EXPECT_TRUE(QueueDefinition::from_protobuf(AttrList()).default_options());
}

TEST(JqJobFromReply, BuildsDefinitionOptionsScheduleAndTimes) {
    korva::protobuf::JQ::Job reply;
    reply.set_id(12);
    reply.set_queue_id(3);
    reply.set_queue_name("q");
    reply.set_type(korva::protobuf::JQ::Job::TYPE_HTTP);
    reply.set_status(korva::protobuf::JQ::Job::STATUS_COMPLETED);
    reply.set_retry_count(2);
    reply.set_body("a=1");
    reply.set_output("done");
    reply.mutable_creation_time()->set_seconds(100);
    HttpJob definition("http://h", "post", 1);
    definition.to_protobuf(*reply.mutable_attributes());
    attr::put_int(*reply.mutable_attributes(), 9, 20);
    attr::put_string(*reply.mutable_attributes(), 8, "@hourly");

    // The definition is built from the HTTP attributes and takes the reply's body. The options
    // come from the attributes at job numbering, so 9 gives a timeout of 20, and 8 gives a
    // recurring schedule. No completion time was set in the reply, so none is reported.
    const Job job(reply, nullptr);
    EXPECT_EQ(job.id(), 12);
    EXPECT_EQ(job.status(), Job::Status::Completed);
    EXPECT_EQ(job.output(), "done");
    EXPECT_EQ(job.options().get(Option::Timeout), 20);
    ASSERT_NE(job.definition(), nullptr);
    EXPECT_EQ(static_cast<const HttpJob*>(job.definition())->body(), "a=1");
    ASSERT_NE(job.schedule(), nullptr);
    EXPECT_EQ(job.schedule()->kind(), Schedule::Kind::Recurring);
    EXPECT_EQ(job.completion_time(), std::nullopt);

    const Job copy(job);
    // Copying a job copies its definition into a new object that keeps the same contents.
    EXPECT_NE(copy.definition(), job.definition());
    EXPECT_EQ(copy.definition()->name(), job.definition()->name());

    reply.set_type(static_cast<korva::protobuf::JQ::Job::Type>(9));
    reply.set_status(static_cast<korva::protobuf::JQ::Job_Status>(40));
    reply.clear_output();
    // Type 9 and status 40 are values the Job does not map, so they give an Unknown type with no
    // definition and an Unset status. A cleared output reads as nullopt, not as an empty string.
    const Job odd(reply, nullptr);
    EXPECT_EQ(odd.type(), JobDefinition::Type::Unknown);
    EXPECT_EQ(odd.definition(), nullptr);
    EXPECT_EQ(odd.status(), Job::Status::Unset);
    EXPECT_EQ(odd.output(), std::nullopt);
}

}  // namespace
