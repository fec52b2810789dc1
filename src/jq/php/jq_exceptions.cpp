/*
 * Registers the PHP exception classes of the Job Queue and throws them from a JQ::Exception or an
 * Error kind with its text. Each message is prefixed with the name of the PHP method that is
 * running. register_exception_classes must run before any throw, because every class pointer
 * starts as null.
 */
#include <string>

#include <fmt/format.h>

#include "core/php_engine.h"

#include <ext/spl/spl_exceptions.h>

#include "jq/php/jq_php_classes.h"
#include "jq/php/jq_php_object.h"
#include "support/klogger.h"

#include "jq/php/jq_exceptions_arginfo.h"

namespace KorvaPHP::JQ::Php {

namespace {

// One class per Error kind, plus the fallback used for kinds without their own class.
struct ExceptionClasses {
    zend_class_entry* other = nullptr;
    zend_class_entry* invalidArgument = nullptr;
    zend_class_entry* invalidMethod = nullptr;
    zend_class_entry* notInitialized = nullptr;
    zend_class_entry* networkError = nullptr;
    zend_class_entry* timeout = nullptr;
    zend_class_entry* serverError = nullptr;
};

// File-scope storage, filled by register_exception_classes and read by exception_class.
ExceptionClasses classes;

// "Quorix\JobQueue\JobQueue::getQueue()" for the method running in `execute_data`.
std::string method_name(const zend_execute_data* execute_data) {
    // With no frame, or a function without a name, only the namespace text is used as the prefix.
    const zend_function* function = execute_data ? execute_data->func : nullptr;
    if (!function || !function->common.function_name) return "Quorix\\JobQueue";
    // A function with no class scope is shown as "name()".
    if (!function->common.scope) return fmt::format("{}()", ZSTR_VAL(function->common.function_name));
    return fmt::format("{}::{}()", ZSTR_VAL(function->common.scope->name),
                       ZSTR_VAL(function->common.function_name));
}

}  // namespace

bool register_exception_classes() {
    // InvalidArgument extends SPL InvalidArgumentException; every other class extends
    // RuntimeException.
    classes.other = register_class_Quorix_JobQueue_Exception_Other(spl_ce_RuntimeException);
    classes.invalidArgument =
        register_class_Quorix_JobQueue_Exception_InvalidArgument(spl_ce_InvalidArgumentException);
    classes.invalidMethod = register_class_Quorix_JobQueue_Exception_InvalidMethod(spl_ce_RuntimeException);
    classes.notInitialized = register_class_Quorix_JobQueue_Exception_NotInitialized(spl_ce_RuntimeException);
    classes.networkError = register_class_Quorix_JobQueue_Exception_NetworkError(spl_ce_RuntimeException);
    classes.timeout = register_class_Quorix_JobQueue_Exception_Timeout(spl_ce_RuntimeException);
    classes.serverError = register_class_Quorix_JobQueue_Exception_ServerError(spl_ce_RuntimeException);
    // Fails if any single registration returned null.
    return classes.other && classes.invalidArgument && classes.invalidMethod && classes.notInitialized &&
           classes.networkError && classes.timeout && classes.serverError;
}

zend_class_entry* exception_class(Error kind) {
    switch (kind) {
        case Error::InvalidArgument:
            return classes.invalidArgument;
        case Error::InvalidMethod:
            return classes.invalidMethod;
        case Error::NotInitialized:
            return classes.notInitialized;
        case Error::ServerError:
            return classes.serverError;
        case Error::NetworkError:
            return classes.networkError;
        case Error::Timeout:
            return classes.timeout;
    }
    // Any kind without its own case above maps to the Other class.
    return classes.other;
}

void throw_php_exception(Error kind, const char* text, const zend_execute_data* execute_data) {
    // For example, "Quorix\JobQueue\JobQueue::getQueue(): Timed out waiting for a response from
    // the job Queue Daemon".
    const std::string message = fmt::format("{}: {}", method_name(execute_data), text);
    // The PHP exception code is always 0; the kind shows only in the class.
    zend_throw_exception(exception_class(kind), message.c_str(), 0);
}

void throw_php_exception(const Exception& error, const zend_execute_data* execute_data) {
    // The kind chooses the class and what() supplies the text.
    throw_php_exception(error.kind(), error.what(), execute_data);
}

}  // namespace KorvaPHP::JQ::Php
