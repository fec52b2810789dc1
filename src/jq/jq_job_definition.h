#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jq/jq_attr_list.h"

namespace KorvaPHP::JQ {

// What the daemon runs for a job: an HTTP request or a command line.
class JobDefinition {
  public:
    enum class Type : std::uint8_t { Http = 0, Cli = 1, Unknown = 4 };
    enum class HttpMethod : std::uint8_t { Get = 0, Post = 1, Put = 2, Unset = 3 };
    enum class ContentType : std::uint8_t { Json = 0, UrlEncoded = 1, KorvaServer = 2, Unset = 3 };
    // Body parameters keep each value as JSON text; nullopt when the value could not be encoded.
    using BodyParams = std::vector<std::pair<std::string, std::optional<std::string>>>;

    virtual ~JobDefinition() = default;

    // The definition of `type` read from a returned job's attributes; null for other types.
    static std::unique_ptr<JobDefinition> create(Type type, const AttrList& attributes);

    virtual std::unique_ptr<JobDefinition> get_clone() const = 0;
    // Adds this definition's attributes (job-level numbers).
    virtual void to_protobuf(AttrList& attributes) const = 0;

    Type type() const { return type_; }
    const std::optional<std::string>& name() const { return name_; }
    void set_name(std::optional<std::string> name) { name_ = std::move(name); }
    const std::optional<std::string>& target() const { return target_; }
    const KeyValueList& variables() const { return variables_; }
    void set_variable(std::string key, std::string value) {
        variables_.set(std::move(key), std::move(value));
    }
    // The body the daemon computed, replacing any earlier one.
    void set_body(std::string body) { body_ = std::move(body); }

  protected:
    explicit JobDefinition(Type type) : type_(type) {}
    JobDefinition(const JobDefinition&) = default;
    JobDefinition& operator=(const JobDefinition&) = default;

    // Reads the attributes shared by both kinds and those only HTTP jobs carry.
    void read(const AttrList& attributes);
    // Writes type, name, target: the attributes every definition starts with.
    void write_common(AttrList& attributes) const;

    Type type_;
    std::optional<std::string> name_;
    std::optional<std::string> target_;
    HttpMethod method_ = HttpMethod::Unset;
    ContentType contentType_ = ContentType::Unset;
    std::optional<std::string> rawBody_;
    BodyParams bodyParams_;
    KeyValueList variables_;
    KeyValueList queryArgs_;
    std::optional<std::string> body_;
};

}  // namespace KorvaPHP::JQ
