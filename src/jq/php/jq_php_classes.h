#pragma once

// What the Job Queue's PHP classes offer each other: registration, their native
// objects behind PHP values, and new PHP objects holding copies of native ones.
#include <memory>

#include "core/php_engine.h"
#include "jq/jq_attr_list.h"

namespace KorvaPHP::JQ {
class Job;
class JobDefinition;
class JobOptions;
class Queue;
class QueueDefinition;
class Schedule;
enum class Error : std::uint8_t;
}  // namespace KorvaPHP::JQ

namespace KorvaPHP::JQ::Php {

// Registration, in the order the module start-up runs them; each returns false on failure.
bool register_exception_classes();
bool register_job_queue_class();
bool register_schedule_classes();
bool register_job_options_class();
bool register_queue_classes();
bool register_job_definition_classes();

zend_class_entry* exception_class(Error kind);

zend_class_entry* job_options_class();
zend_class_entry* queue_definition_class();
zend_class_entry* queue_class();
zend_class_entry* job_class();
zend_class_entry* job_definition_interface();
zend_class_entry* schedule_interface();

JobOptions& job_options_of(zval* object);
// The native definition or schedule behind an object of one of the registered classes.
JobDefinition& job_definition_of(zval* object);
Schedule& schedule_of(zval* object);

void new_job_options(zval* out, const JobOptions& options);
void new_job_definition(zval* out, const JobDefinition& definition);
void new_schedule(zval* out, const Schedule& schedule);

// A user class may not implement the interfaces: every definition and schedule the
// methods receive is then one of the registered classes.
int refuse_user_implementation(zend_class_entry* interface, zend_class_entry* implementation);

// A DateTimeImmutable of `time` in `out`, or null for the zero time.
void new_date_time(zval* out, const Timestamp& time);

}  // namespace KorvaPHP::JQ::Php
