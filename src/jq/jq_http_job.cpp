/*
 * Validates and holds the settings of HTTP jobs and writes them as job attributes. Method names,
 * content types and URLs pass through private checkers that throw before any member changes. Body
 * parameters and a raw body exclude each other, and neither is accepted while the method is GET.
 * The URL pattern is compiled on first use and kept in a function-local slot until
 * release_url_pattern() drops it.
 */
#include "jq/jq_http_job.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "jq/jq_exception.h"

namespace KorvaPHP::JQ {

namespace {

using Attr = korva::protobuf::JQ::AttrList;

const std::string kNoUrl;
// The position of each name is its HttpMethod value (Get 0, Post 1, Put 2), which parse_method()
// and method_name() both rely on.
constexpr std::array<std::string_view, 3> kMethodNames = {"get", "post", "put"};

bool equals_ignoring_case(std::string_view left, std::string_view right) {
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// One slot shared by url_pattern() and release_url_pattern(), so a reset makes the next check
// compile a fresh pattern.
std::unique_ptr<RE2>& url_pattern_slot() {
    static std::unique_ptr<RE2> pattern;
    return pattern;
}

const RE2& url_pattern() {
    auto& pattern = url_pattern_slot();
    if (!pattern) pattern = std::make_unique<RE2>("https?://.*", RE2::Quiet);
    return *pattern;
}

}  // namespace

void HttpJob::release_url_pattern() {
    url_pattern_slot().reset();
}

HttpJob::HttpJob(std::string_view url, std::string_view method, long contentType)
    : JobDefinition(Type::Http) {
    const HttpMethod parsedMethod = parse_method(method);
    const ContentType checkedType = check_content_type(contentType);
    check_url(url);
    method_ = parsedMethod;
    contentType_ = checkedType;
    target_ = std::string(url);
}

void HttpJob::check_url(std::string_view url) {
    if (!RE2::FullMatch(re2::StringPiece(url.data(), url.size()), url_pattern())) {
        throw Exception(Error::InvalidArgument, "Not a valid url");
    }
}

HttpJob::HttpMethod HttpJob::parse_method(std::string_view method) {
    for (std::size_t index = 0; index < kMethodNames.size(); ++index) {
        if (equals_ignoring_case(method, kMethodNames[index])) return static_cast<HttpMethod>(index);
    }
    throw Exception(Error::InvalidArgument, fmt::format("Invalid $method '{}'", method));
}

HttpJob::ContentType HttpJob::check_content_type(long contentType) {
    // Accepts 0 to 2 only, since Unset is 3: -1 and 3 both throw, and Unset cannot be chosen by a
    // script.
    if (contentType < 0 || contentType >= static_cast<long>(ContentType::Unset)) {
        throw Exception(Error::InvalidMethod, "Invalid $contentType value");
    }
    return static_cast<ContentType>(contentType);
}

void HttpJob::set_url(std::string_view url) {
    check_url(url);
    target_ = std::string(url);
}

void HttpJob::set_method(std::string_view method) {
    method_ = parse_method(method);
}

void HttpJob::set_content_type(long contentType) {
    contentType_ = check_content_type(contentType);
}

void HttpJob::check_accepts_body() const {
    if (method_ == HttpMethod::Get) throw Exception(Error::InvalidMethod, "Job does not accept body params");
}

void HttpJob::check_body_param() const {
    check_accepts_body();
    if (rawBody_) throw Exception(Error::InvalidMethod, "setRawBody() is already called");
}

void HttpJob::add_body_param(std::string key, std::optional<std::string> json) {
    check_body_param();
    // An existing key keeps its position and only its value changes; a new key goes to the end.
    for (auto& [existing, value] : bodyParams_) {
        if (existing == key) {
            value = std::move(json);
            return;
        }
    }
    bodyParams_.emplace_back(std::move(key), std::move(json));
}

void HttpJob::set_raw_body(std::string content) {
    check_accepts_body();
    // A raw body may replace an earlier raw body, but not sit beside body parameters.
    if (!bodyParams_.empty()) throw Exception(Error::InvalidMethod, "addBodyParam() is already called");
    rawBody_ = std::move(content);
}

const std::string& HttpJob::url() const {
    return target_ ? *target_ : kNoUrl;
}

std::string_view HttpJob::method_name() const {
    return method_ == HttpMethod::Unset ? "undef" : kMethodNames[static_cast<std::size_t>(method_)];
}

// The daemon's body is known only for jobs read from a reply, so a job with body content that has
// no daemon body yet throws.
std::optional<std::string> HttpJob::body() const {
    if (method_ == HttpMethod::Get) return std::string();
    if (body_) return body_;
    if (!rawBody_ && bodyParams_.empty()) return std::nullopt;
    throw Exception(Error::InvalidMethod, "Job is not queued");
}

void HttpJob::to_protobuf(AttrList& attributes) const {
    write_common(attributes);
    // Unset settings are left out, so a reader of the attributes keeps its own Unset default.
    if (method_ != HttpMethod::Unset)
        attr::put_int(attributes, Attr::JOB_HTTP_METHOD, static_cast<int>(method_));
    if (contentType_ != ContentType::Unset) {
        attr::put_int(attributes, Attr::JOB_CONTENT_TYPE, static_cast<int>(contentType_));
    }
    if (rawBody_) attr::put_string(attributes, Attr::JOB_RAW_BODY, *rawBody_);
    // If any parameter value failed to encode, json_object() gives nullopt and put_json() writes
    // the JSON type without text.
    if (!bodyParams_.empty())
        attr::put_json(attributes, Attr::JOB_BODY_PARAMS, attr::json_object(bodyParams_));
    if (!variables_.empty()) attr::put_json(attributes, Attr::JOB_VARIABLES, attr::json_object(variables_));
    if (!queryArgs_.empty()) attr::put_json(attributes, Attr::JOB_QUERY_ARGS, attr::json_object(queryArgs_));
}

}  // namespace KorvaPHP::JQ
