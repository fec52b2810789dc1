// Quorix\JobQueue\JobOptions.
#include "jq/jq_job_options.h"
#include "jq/php/jq_php_classes.h"
#include "jq/php/jq_php_object.h"

namespace KorvaPHP::JQ::Php {
namespace {

using OptionsClass = PhpClass<ValueTraits<JobOptions>>;
using Option = JobOptions::Option;

// The body of every integer setter: check, store, return $this.
void set_option(zend_execute_data* execute_data, zval* return_value, Option option) {
    // Shared body of every setX method. An argument that cannot be taken as an integer makes the
    // parameter parse fail, and the function returns before anything is stored.
    zend_long value;
    ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_LONG(value)
    ZEND_PARSE_PARAMETERS_END();
    // The value goes to the two-argument JobOptions::set, without the Caller::Constructor tag the
    // constructor passes. If set throws, the return value is never assigned.
    jq_call(execute_data, [&] {
        OptionsClass::self(execute_data).set(option, value);
        // Adds a reference to $this and returns it, so calls chain, as in
        // $o->setTimeout(30)->setPriority(2).
        RETVAL_OBJ_COPY(Z_OBJ(EX(This)));
    });
}

// Shared body of the getX methods. Passing any argument makes ZEND_PARSE_PARAMETERS_NONE fail
// before the option is read. The stored value is handed to return_long.
void get_option(zend_execute_data* execute_data, zval* return_value, Option option) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] { return_long(return_value, OptionsClass::self(execute_data).get(option)); });
}

}  // namespace
}  // namespace KorvaPHP::JQ::Php

using namespace KorvaPHP::JQ;
using namespace KorvaPHP::JQ::Php;

// Every parameter is optional and nullable. Leaving one out and passing null both leave that
// option as the JobOptions object already holds it.
ZEND_METHOD(Quorix_JobQueue_JobOptions, __construct) {
    // Pairs a parsed integer with whether it was omitted or null. isNull starts true because the
    // parse macros write only the arguments that were actually passed.
    struct Argument {
        zend_long value = 0;
        bool isNull = true;
    };
    Argument priority, timeout, allowedRetries, retryWaitTime, persistOutput, retryAlgorithm,
        maxRetryWaitTime;
    // validateSsl is a bool, so it has its own value and flag pair and is applied through
    // set_validate_ssl after the loop.
    bool validateSsl = false;
    bool validateSslIsNull = true;
    ZEND_PARSE_PARAMETERS_START(0, 8)
    Z_PARAM_OPTIONAL
    Z_PARAM_LONG_OR_NULL(priority.value, priority.isNull)
    Z_PARAM_LONG_OR_NULL(timeout.value, timeout.isNull)
    Z_PARAM_LONG_OR_NULL(allowedRetries.value, allowedRetries.isNull)
    Z_PARAM_LONG_OR_NULL(retryWaitTime.value, retryWaitTime.isNull)
    Z_PARAM_LONG_OR_NULL(persistOutput.value, persistOutput.isNull)
    Z_PARAM_BOOL_OR_NULL(validateSsl, validateSslIsNull)
    Z_PARAM_LONG_OR_NULL(retryAlgorithm.value, retryAlgorithm.isNull)
    Z_PARAM_LONG_OR_NULL(maxRetryWaitTime.value, maxRetryWaitTime.isNull)
    ZEND_PARSE_PARAMETERS_END();
    jq_call(execute_data, [&] {
        JobOptions& options = OptionsClass::self(execute_data);
        // Checked in this order; the first refusal is thrown.
        const std::pair<Option, const Argument*> arguments[] = {
            {Option::Priority, &priority},
            {Option::Timeout, &timeout},
            {Option::AllowedRetries, &allowedRetries},
            {Option::RetryWaitTime, &retryWaitTime},
            {Option::MaxRetryWaitTime, &maxRetryWaitTime},
            {Option::RetryAlgorithm, &retryAlgorithm},
            {Option::PersistOutput, &persistOutput},
        };
        // Options are applied in a different order from the parameters. maxRetryWaitTime comes
        // before retryAlgorithm, and persistOutput, the fifth parameter, comes last. If set throws
        // for timeout, priority is already stored and nothing after timeout is.
        for (const auto& [option, argument] : arguments) {
            // Only non-null arguments reach set, and each is tagged Caller::Constructor, unlike
            // the setters' calls.
            if (!argument->isNull) options.set(option, argument->value, JobOptions::Caller::Constructor);
        }
        // Reached only if no integer option threw, because a throw leaves the lambda before this
        // line.
        if (!validateSslIsNull) options.set_validate_ssl(validateSsl);
    });
}

ZEND_METHOD(Quorix_JobQueue_JobOptions, getPriority) {
    get_option(execute_data, return_value, Option::Priority);
}
ZEND_METHOD(Quorix_JobQueue_JobOptions, getTimeout) {
    get_option(execute_data, return_value, Option::Timeout);
}
ZEND_METHOD(Quorix_JobQueue_JobOptions, getAllowedRetries) {
    get_option(execute_data, return_value, Option::AllowedRetries);
}
ZEND_METHOD(Quorix_JobQueue_JobOptions, getRetryWaitTime) {
    get_option(execute_data, return_value, Option::RetryWaitTime);
}
ZEND_METHOD(Quorix_JobQueue_JobOptions, getMaxRetryWaitTime) {
    get_option(execute_data, return_value, Option::MaxRetryWaitTime);
}
ZEND_METHOD(Quorix_JobQueue_JobOptions, getRetryAlgorithm) {
    get_option(execute_data, return_value, Option::RetryAlgorithm);
}
ZEND_METHOD(Quorix_JobQueue_JobOptions, getPersistOutput) {
    get_option(execute_data, return_value, Option::PersistOutput);
}

// Returns true, false or null. It gives null when the optional from validate_ssl() is empty, for
// example when the constructor got null or no argument for validateSsl.
ZEND_METHOD(Quorix_JobQueue_JobOptions, willValidateSsl) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] {
        const std::optional<bool> validate = OptionsClass::self(execute_data).validate_ssl();
        if (validate) {
            RETVAL_BOOL(*validate);
        } else {
            RETVAL_NULL();
        }
    });
}

ZEND_METHOD(Quorix_JobQueue_JobOptions, setPriority) {
    set_option(execute_data, return_value, Option::Priority);
}
ZEND_METHOD(Quorix_JobQueue_JobOptions, setTimeout) {
    set_option(execute_data, return_value, Option::Timeout);
}
ZEND_METHOD(Quorix_JobQueue_JobOptions, setAllowedRetries) {
    set_option(execute_data, return_value, Option::AllowedRetries);
}
ZEND_METHOD(Quorix_JobQueue_JobOptions, setRetryWaitTime) {
    set_option(execute_data, return_value, Option::RetryWaitTime);
}
ZEND_METHOD(Quorix_JobQueue_JobOptions, setMaxRetryWaitTime) {
    set_option(execute_data, return_value, Option::MaxRetryWaitTime);
}
ZEND_METHOD(Quorix_JobQueue_JobOptions, setRetryAlgorithm) {
    set_option(execute_data, return_value, Option::RetryAlgorithm);
}
ZEND_METHOD(Quorix_JobQueue_JobOptions, setPersistOutput) {
    set_option(execute_data, return_value, Option::PersistOutput);
}

// Unlike the constructor's parameter, this one is not nullable. None of the methods here can set
// the flag back to empty once it holds a bool.
ZEND_METHOD(Quorix_JobQueue_JobOptions, validateSsl) {
    bool validate;
    ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_BOOL(validate)
    ZEND_PARSE_PARAMETERS_END();
    jq_call(execute_data, [&] {
        OptionsClass::self(execute_data).set_validate_ssl(validate);
        // Returns $this with a new reference, as the integer setters do.
        RETVAL_OBJ_COPY(Z_OBJ(EX(This)));
    });
}

#include "jq/php/jq_job_options_arginfo.h"

namespace KorvaPHP::JQ::Php {

// Returns false and leaves OptionsClass unbound when no class entry came back. Otherwise it binds
// the entry and only then reports success.
bool register_job_options_class() {
    zend_class_entry* entry = register_class_Quorix_JobQueue_JobOptions();
    if (!entry) return false;
    OptionsClass::bind(entry);
    return true;
}

zend_class_entry* job_options_class() {
    return OptionsClass::entry();
}

// Returns the JobOptions held by the PHP object by reference, not a copy.
JobOptions& job_options_of(zval* object) {
    return OptionsClass::native(object);
}

// Copy-constructs a new JobOptions from options and passes ownership to the wrapper. Later changes
// to the new PHP object and to the caller's options do not affect each other.
void new_job_options(zval* out, const JobOptions& options) {
    OptionsClass::wrap(out, std::make_unique<JobOptions>(options));
}

}  // namespace KorvaPHP::JQ::Php
