// Quorix\JobQueue\JobDefinition, HTTPJob and CLIJob.
#include <optional>
#include <string>

#include "core/php_engine.h"

// The extension headers do not declare C linkage themselves.
extern "C" {
#include <ext/json/php_json.h>
}

#include "jq/jq_cli_job.h"
#include "jq/jq_http_job.h"
#include "jq/php/jq_php_classes.h"
#include "jq/php/jq_php_object.h"
#include "support/zend/zend_values.h"

namespace KorvaPHP::JQ::Php {
namespace {

using HttpClass = PhpClass<PolymorphicTraits<JobDefinition, HttpJob>>;
using CliClass = PhpClass<PolymorphicTraits<JobDefinition, CliJob>>;

// Holds the interface entry once register_job_definition_classes has run. It stays null before
// that, or if that registration failed, and job_definition_interface hands out whatever it holds.
zend_class_entry* definitionInterface = nullptr;

// Downcasts the native object behind $this. Only HTTPJob's method table points at the handlers
// that call this, and HTTPJob is final, so $this is always an HTTPJob there.
HttpJob& http_job(zend_execute_data* execute_data) {
    return static_cast<HttpJob&>(HttpClass::self(execute_data));
}

CliJob& cli_job(zend_execute_data* execute_data) {
    return static_cast<CliJob&>(CliClass::self(execute_data));
}

// Copies by explicit length rather than up to the first NUL, so a PHP string with embedded zero
// bytes keeps its full content.
std::string text_of(const zend_string* text) {
    return std::string(ZSTR_VAL(text), ZSTR_LEN(text));
}

// Builds a PHP array sized up front to the entry count. Values are always strings; for example,
// entries (X-A, 1) and (X-B, 2) give ['X-A' => '1', 'X-B' => '2'].
void return_key_values(zval* out, const KeyValueList& list) {
    array_init_size(out, static_cast<uint32_t>(list.entries().size()));
    for (const auto& [key, value] : list.entries()) {
        zval entry;
        ZVAL_STRINGL(&entry, value.data(), value.size());
        // Symtable insertion turns numeric-looking keys such as "7" into integer keys. Updating
        // rather than adding means a key that appears twice keeps only its later value.
        zend_symtable_str_update(Z_ARRVAL_P(out), key.data(), key.size(), &entry);
    }
}

// The value as JSON text, as json_encode() without options would give it; nothing when it cannot.
std::optional<std::string> json_encoded(zval* value) {
    smart_str buffer = {};
    const bool encoded = php_json_encode(&buffer, value, 0) == SUCCESS;
    // The buffer is extracted before the outcome is checked, so it is handed off on the failure
    // path as well as on success.
    ZendString text = ZendString::smartStrExtract(buffer, false);
    // A failed encoding yields an empty optional rather than partial text. The caller still has to
    // look at EG(exception) itself, since a jsonSerialize() that throws also ends up here.
    if (!encoded) return std::nullopt;
    return std::string(text.view());
}

// Adds a reference to $this and returns it, which lets setters chain, as in
// $job->setUrl($u)->addHeader('A', 'b').
void return_this(zend_execute_data* execute_data, zval* return_value) {
    RETVAL_OBJ_COPY(Z_OBJ(EX(This)));
}

// Shared by HTTPJob and CLIJob setName. It works on the JobDefinition base, so both classes get
// the same null handling.
void set_name(zend_execute_data* execute_data, zval* return_value, JobDefinition& definition,
              zend_string* name) {
    // A null or omitted name becomes an empty optional. An empty string "" is kept as a real name
    // distinct from null.
    definition.set_name(name ? std::optional<std::string>(text_of(name)) : std::nullopt);
    return_this(execute_data, return_value);
}

}  // namespace
}  // namespace KorvaPHP::JQ::Php

using namespace KorvaPHP::JQ;
using namespace KorvaPHP::JQ::Php;

// method stays null and contentType stays 0 when omitted, so new HTTPJob($u) produces method
// "POST" with CONTENT_TYPE_JSON.
ZEND_METHOD(Quorix_JobQueue_HTTPJob, __construct) {
    zend_string* url;
    zend_string* method = nullptr;
    zend_long contentType = 0;
    ZEND_PARSE_PARAMETERS_START(1, 3)
    Z_PARAM_STR(url)
    Z_PARAM_OPTIONAL
    Z_PARAM_STR(method)
    Z_PARAM_LONG(contentType)
    ZEND_PARSE_PARAMETERS_END();
    // The handler assigns a freshly built HttpJob over the native object. Calling __construct
    // again on an existing job therefore discards its headers, query arguments and body.
    jq_call(execute_data, [&] {
        http_job(execute_data) =
            HttpJob(std::string_view(ZSTR_VAL(url), ZSTR_LEN(url)),
                    method ? std::string_view(ZSTR_VAL(method), ZSTR_LEN(method)) : "POST", contentType);
    });
}

ZEND_METHOD(Quorix_JobQueue_HTTPJob, getName) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] { return_text(return_value, http_job(execute_data).name()); });
}

ZEND_METHOD(Quorix_JobQueue_HTTPJob, setName) {
    zend_string* name = nullptr;
    ZEND_PARSE_PARAMETERS_START(0, 1)
    Z_PARAM_OPTIONAL
    Z_PARAM_STR_OR_NULL(name)
    ZEND_PARSE_PARAMETERS_END();
    jq_call(execute_data, [&] { set_name(execute_data, return_value, http_job(execute_data), name); });
}

ZEND_METHOD(Quorix_JobQueue_HTTPJob, setUrl) {
    zend_string* url;
    ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_STR(url)
    ZEND_PARSE_PARAMETERS_END();
    jq_call(execute_data, [&] {
        http_job(execute_data).set_url(std::string_view(ZSTR_VAL(url), ZSTR_LEN(url)));
        return_this(execute_data, return_value);
    });
}

ZEND_METHOD(Quorix_JobQueue_HTTPJob, setMethod) {
    zend_string* method;
    ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_STR(method)
    ZEND_PARSE_PARAMETERS_END();
    jq_call(execute_data, [&] {
        http_job(execute_data).set_method(std::string_view(ZSTR_VAL(method), ZSTR_LEN(method)));
        return_this(execute_data, return_value);
    });
}

ZEND_METHOD(Quorix_JobQueue_HTTPJob, setContentType) {
    zend_long contentType;
    ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_LONG(contentType)
    ZEND_PARSE_PARAMETERS_END();
    jq_call(execute_data, [&] {
        http_job(execute_data).set_content_type(contentType);
        return_this(execute_data, return_value);
    });
}

ZEND_METHOD(Quorix_JobQueue_HTTPJob, addHeader) {
    zend_string* name;
    zend_string* value;
    ZEND_PARSE_PARAMETERS_START(2, 2)
    Z_PARAM_STR(name)
    Z_PARAM_STR(value)
    ZEND_PARSE_PARAMETERS_END();
    jq_call(execute_data, [&] {
        http_job(execute_data).add_header(text_of(name), text_of(value));
        return_this(execute_data, return_value);
    });
}

ZEND_METHOD(Quorix_JobQueue_HTTPJob, addQueryStringArgument) {
    zend_string* key;
    zend_string* value;
    ZEND_PARSE_PARAMETERS_START(2, 2)
    Z_PARAM_STR(key)
    Z_PARAM_STR(value)
    ZEND_PARSE_PARAMETERS_END();
    jq_call(execute_data, [&] {
        http_job(execute_data).add_query_argument(text_of(key), text_of(value));
        return_this(execute_data, return_value);
    });
}

ZEND_METHOD(Quorix_JobQueue_HTTPJob, addBodyParam) {
    zend_string* key;
    zval* value;
    ZEND_PARSE_PARAMETERS_START(2, 2)
    Z_PARAM_STR(key)
    Z_PARAM_ZVAL(value)
    ZEND_PARSE_PARAMETERS_END();
    jq_call(execute_data, [&] {
        HttpJob& job = http_job(execute_data);
        // Checked before encoding: a refused parameter must not run the value's jsonSerialize().
        job.check_body_param();
        std::optional<std::string> json = json_encoded(value);
        // If encoding raised a PHP exception, the handler returns without adding the parameter or
        // setting a return value, and the pending exception propagates to the caller.
        if (EG(exception)) return;
        // An encoding that failed without throwing still reaches add_body_param, as an empty
        // optional.
        job.add_body_param(text_of(key), std::move(json));
        return_this(execute_data, return_value);
    });
}

ZEND_METHOD(Quorix_JobQueue_HTTPJob, setRawBody) {
    zend_string* content;
    ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_STR(content)
    ZEND_PARSE_PARAMETERS_END();
    jq_call(execute_data, [&] {
        http_job(execute_data).set_raw_body(text_of(content));
        return_this(execute_data, return_value);
    });
}

ZEND_METHOD(Quorix_JobQueue_HTTPJob, getUrl) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] { return_text(return_value, http_job(execute_data).url()); });
}

ZEND_METHOD(Quorix_JobQueue_HTTPJob, getMethod) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] { return_text(return_value, http_job(execute_data).method_name()); });
}

ZEND_METHOD(Quorix_JobQueue_HTTPJob, getContentType) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] { return_long(return_value, http_job(execute_data).content_type()); });
}

ZEND_METHOD(Quorix_JobQueue_HTTPJob, getHeaders) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] { return_key_values(return_value, http_job(execute_data).headers()); });
}

ZEND_METHOD(Quorix_JobQueue_HTTPJob, getQueryStringArguments) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] { return_key_values(return_value, http_job(execute_data).query_arguments()); });
}

ZEND_METHOD(Quorix_JobQueue_HTTPJob, getBody) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] { return_text(return_value, http_job(execute_data).body()); });
}

ZEND_METHOD(Quorix_JobQueue_CLIJob, __construct) {
    zend_string* command;
    ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_STR(command)
    ZEND_PARSE_PARAMETERS_END();
    // Like the HTTPJob constructor, this overwrites the whole native job, so any environment set
    // before a repeated __construct call is lost.
    jq_call(execute_data,
            [&] { cli_job(execute_data) = CliJob(std::string_view(ZSTR_VAL(command), ZSTR_LEN(command))); });
}

ZEND_METHOD(Quorix_JobQueue_CLIJob, getName) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] { return_text(return_value, cli_job(execute_data).name()); });
}

ZEND_METHOD(Quorix_JobQueue_CLIJob, setName) {
    zend_string* name = nullptr;
    ZEND_PARSE_PARAMETERS_START(0, 1)
    Z_PARAM_OPTIONAL
    Z_PARAM_STR_OR_NULL(name)
    ZEND_PARSE_PARAMETERS_END();
    jq_call(execute_data, [&] { set_name(execute_data, return_value, cli_job(execute_data), name); });
}

ZEND_METHOD(Quorix_JobQueue_CLIJob, setEnv) {
    zend_string* name;
    zend_string* value;
    ZEND_PARSE_PARAMETERS_START(2, 2)
    Z_PARAM_STR(name)
    Z_PARAM_STR(value)
    ZEND_PARSE_PARAMETERS_END();
    jq_call(execute_data, [&] {
        // setEnv stores through set_variable, and getEnv reads the same list back as an array via
        // return_key_values.
        cli_job(execute_data).set_variable(text_of(name), text_of(value));
        return_this(execute_data, return_value);
    });
}

ZEND_METHOD(Quorix_JobQueue_CLIJob, getCommand) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] { return_text(return_value, cli_job(execute_data).command()); });
}

ZEND_METHOD(Quorix_JobQueue_CLIJob, getEnv) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] { return_key_values(return_value, cli_job(execute_data).variables()); });
}

#include "jq/php/jq_job_definition_arginfo.h"

namespace KorvaPHP::JQ::Php {

// Registration order matters: the interface first, then both classes that implement it, then
// binding. It returns false at the first registration that fails.
bool register_job_definition_classes() {
    definitionInterface = register_class_Quorix_JobQueue_JobDefinition();
    if (!definitionInterface) return false;
    // The hook is installed before HTTPJob and CLIJob implement the interface, so it is consulted
    // for those two registrations as well as for any PHP class that implements JobDefinition
    // later.
    definitionInterface->interface_gets_implemented = refuse_user_implementation;
    zend_class_entry* http = register_class_Quorix_JobQueue_HTTPJob(definitionInterface);
    zend_class_entry* cli = register_class_Quorix_JobQueue_CLIJob(definitionInterface);
    // Both classes are registered before either is checked. Binding happens only when both entries
    // exist, so a partial failure leaves neither class bound.
    if (!http || !cli) return false;
    HttpClass::bind(http);
    CliClass::bind(cli);
    return true;
}

zend_class_entry* job_definition_interface() {
    return definitionInterface;
}

// Only an exact CLIJob entry is read as a CliJob; every other object is read as an HttpJob.
// Callers must therefore pass an instance of one of these two classes.
JobDefinition& job_definition_of(zval* object) {
    if (Z_OBJCE_P(object) == CliClass::entry()) return CliClass::native(object);
    return HttpClass::native(object);
}

// Wraps a clone, so the new PHP object never shares state with the definition passed in. A Cli
// type gives a CLIJob, and any other type gives an HTTPJob.
void new_job_definition(zval* out, const JobDefinition& definition) {
    if (definition.type() == JobDefinition::Type::Cli) {
        CliClass::wrap(out, definition.get_clone());
    } else {
        HttpClass::wrap(out, definition.get_clone());
    }
}

}  // namespace KorvaPHP::JQ::Php
