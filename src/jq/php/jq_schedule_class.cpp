// Quorix\JobQueue\Schedule, ScheduledTime and RecurringSchedule, and the date-time
// conversions that they and Job share.
#include <string>

#include "core/php_engine.h"

// The extension headers do not declare C linkage themselves.
extern "C" {
#include <ext/date/php_date.h>
}

#include "jq/jq_recurring_schedule.h"
#include "jq/jq_scheduled_time.h"
#include "jq/php/jq_php_classes.h"
#include "jq/php/jq_php_object.h"

namespace KorvaPHP::JQ::Php {
namespace {

using ScheduledTimeClass = PhpClass<PolymorphicTraits<Schedule, ScheduledTime>>;
using RecurringClass = PhpClass<PolymorphicTraits<Schedule, RecurringSchedule>>;

// Set by register_schedule_classes() and returned by schedule_interface(). It stays null until
// registration has run, and also if registering the interface failed.
zend_class_entry* scheduleInterface = nullptr;

// The moment of a PHP date-time; its time zone does not matter.
Timestamp timestamp_of(zval* dateTime) {
    const php_date_obj* date = Z_PHPDATE_P(dateTime);
    // A date-time object whose constructor never ran has no time structure. Reading it would
    // dereference null, so the call is refused with InvalidArgument.
    if (!date->time) {
        throw Exception(Error::InvalidArgument, "The DateTime object has not been correctly initialized");
    }
    // The engine's seconds since the epoch are kept as they are, and microseconds are scaled to
    // nanoseconds: sse 1 with us 250000 becomes {1, 250000000}.
    return {static_cast<std::int64_t>(date->time->sse), static_cast<std::int32_t>(date->time->us * 1000)};
}

}  // namespace

// Sets `out` to PHP null first, so a zero timestamp and a failed parse both return null. Otherwise
// `out` becomes a DateTimeImmutable read from to_date_text(time) with format "U.u" (epoch seconds,
// a dot, microseconds).
void new_date_time(zval* out, const Timestamp& time) {
    ZVAL_NULL(out);
    if (time.zero()) return;
    const std::string text = to_date_text(time);
    php_date_instantiate(php_date_get_immutable_ce(), out);
    if (!php_date_initialize(Z_PHPDATE_P(out), text.data(), text.size(), "U.u", nullptr,
                             PHP_DATE_INIT_FORMAT)) {
        // The half-built object is released before `out` is reset to null, so a failed
        // initialisation does not leave an object behind.
        zval_ptr_dtor(out);
        ZVAL_NULL(out);
    }
}

// Installed as interface_gets_implemented on the Schedule interface. Classes defined by the
// extension pass, and any user class implementing it raises E_ERROR and fails.
int refuse_user_implementation(zend_class_entry* interface, zend_class_entry* implementation) {
    if (implementation->type == ZEND_INTERNAL_CLASS) return SUCCESS;
    zend_error(E_ERROR, "%s interface can't be implemented by user classes", ZSTR_VAL(interface->name));
    return FAILURE;
}

}  // namespace KorvaPHP::JQ::Php

using namespace KorvaPHP::JQ;
using namespace KorvaPHP::JQ::Php;

ZEND_METHOD(Quorix_JobQueue_ScheduledTime, __construct) {
    zval* dateTime;
    ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_OBJECT_OF_CLASS(dateTime, php_date_get_interface_ce())
    ZEND_PARSE_PARAMETERS_END();
    // Only the moment is stored; the argument's time zone is dropped. getSchedule() later rebuilds
    // the value from epoch seconds.
    jq_call(execute_data, [&] { ScheduledTimeClass::self(execute_data).set_time(timestamp_of(dateTime)); });
}

ZEND_METHOD(Quorix_JobQueue_ScheduledTime, getSchedule) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] {
        const auto& time = ScheduledTimeClass::self(execute_data).time();
        // time() may be empty. Then nothing is written to return_value, and the method returns PHP
        // null.
        if (time) new_date_time(return_value, *time);
    });
}

ZEND_METHOD(Quorix_JobQueue_RecurringSchedule, __construct) {
    zend_string* crontab;
    ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_STR(crontab)
    ZEND_PARSE_PARAMETERS_END();
    jq_call(execute_data, [&] {
        // The crontab is copied by its length, so embedded NUL bytes are kept. A new
        // RecurringSchedule is assigned over the native object. If its constructor throws, the
        // assignment does not happen.
        static_cast<RecurringSchedule&>(RecurringClass::self(execute_data)) =
            RecurringSchedule(std::string(ZSTR_VAL(crontab), ZSTR_LEN(crontab)));
    });
}

ZEND_METHOD(Quorix_JobQueue_RecurringSchedule, getSchedule) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] {
        const auto expression =
            static_cast<RecurringSchedule&>(RecurringClass::self(execute_data)).expression();
        return_text(return_value, expression);
    });
}

#include "jq/php/jq_schedule_arginfo.h"

namespace KorvaPHP::JQ::Php {

bool register_schedule_classes() {
    // The interface is registered first because both class registrations take it as their parent
    // interface.
    scheduleInterface = register_class_Quorix_JobQueue_Schedule();
    if (!scheduleInterface) return false;
    // The hook is set before the implementing classes are registered, so they pass through it too
    // and are accepted as internal classes.
    scheduleInterface->interface_gets_implemented = refuse_user_implementation;
    zend_class_entry* scheduledTime = register_class_Quorix_JobQueue_ScheduledTime(scheduleInterface);
    zend_class_entry* recurring = register_class_Quorix_JobQueue_RecurringSchedule(scheduleInterface);
    // On any failure false is returned before bind(), leaving both wrappers unbound.
    if (!scheduledTime || !recurring) return false;
    ScheduledTimeClass::bind(scheduledTime);
    RecurringClass::bind(recurring);
    return true;
}

zend_class_entry* schedule_interface() {
    return scheduleInterface;
}

Schedule& schedule_of(zval* object) {
    // Compares the exact class entry: any object whose class is not exactly RecurringSchedule is
    // read as a ScheduledTime.
    if (Z_OBJCE_P(object) == RecurringClass::entry()) return RecurringClass::native(object);
    return ScheduledTimeClass::native(object);
}

void new_schedule(zval* out, const Schedule& schedule) {
    // The PHP class is chosen by the native kind, and the wrapped object holds get_clone() rather
    // than the caller's schedule.
    if (schedule.kind() == Schedule::Kind::Recurring) {
        RecurringClass::wrap(out, schedule.get_clone());
    } else {
        ScheduledTimeClass::wrap(out, schedule.get_clone());
    }
}

}  // namespace KorvaPHP::JQ::Php
