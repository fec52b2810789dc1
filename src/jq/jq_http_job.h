#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "jq/jq_job_definition.h"

namespace KorvaPHP::JQ {

// A job that sends an HTTP request. Setters check their input and throw
// JQ::Exception with the text the script sees.
class HttpJob final : public JobDefinition {
  public:
    HttpJob() : JobDefinition(Type::Http) {}
    // Checks the method, then the content type, then the URL; stores nothing on failure.
    HttpJob(std::string_view url, std::string_view method, long contentType);
    explicit HttpJob(const AttrList& attributes) : JobDefinition(Type::Http) { read(attributes); }

    // Frees the compiled URL pattern; the next check compiles it again.
    static void release_url_pattern();

    std::unique_ptr<JobDefinition> get_clone() const override { return std::make_unique<HttpJob>(*this); }
    void to_protobuf(AttrList& attributes) const override;

    void set_url(std::string_view url);
    void set_method(std::string_view method);
    void set_content_type(long contentType);
    void add_header(std::string name, std::string value) { set_variable(std::move(name), std::move(value)); }
    void add_query_argument(std::string key, std::string value) {
        queryArgs_.set(std::move(key), std::move(value));
    }
    // `json` is the value already encoded; nullopt when the encoding failed.
    void add_body_param(std::string key, std::optional<std::string> json);
    void set_raw_body(std::string content);
    // Throws what add_body_param() would throw, without adding anything.
    void check_body_param() const;

    const std::string& url() const;
    // "get", "post", "put", or "undef" while unset.
    std::string_view method_name() const;
    HttpMethod method() const { return method_; }
    ContentType content_type() const { return contentType_; }
    const KeyValueList& headers() const { return variables_; }
    const KeyValueList& query_arguments() const { return queryArgs_; }
    const BodyParams& body_params() const { return bodyParams_; }
    const std::optional<std::string>& raw_body() const { return rawBody_; }
    // The body as the script may read it: "" for GET, the daemon's body, or nothing.
    std::optional<std::string> body() const;

  private:
    static HttpMethod parse_method(std::string_view method);
    static ContentType check_content_type(long contentType);
    static void check_url(std::string_view url);
    void check_accepts_body() const;
};

}  // namespace KorvaPHP::JQ
