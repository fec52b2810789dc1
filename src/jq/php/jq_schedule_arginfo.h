/* This is a generated file, edit the .stub.php file instead.
 * Stub hash: c77e7d186b042a6acfb69785fb79810bcf4b4f3f */

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_Quorix_JobQueue_Schedule_getSchedule, 0, 0, IS_MIXED, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_class_Quorix_JobQueue_ScheduledTime___construct, 0, 0, 1)
	ZEND_ARG_OBJ_INFO(0, dateTime, DateTimeInterface, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_ScheduledTime_getSchedule, 0, 0, DateTimeImmutable, 1)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_class_Quorix_JobQueue_RecurringSchedule___construct, 0, 0, 1)
	ZEND_ARG_TYPE_INFO(0, crontab, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_Quorix_JobQueue_RecurringSchedule_getSchedule, 0, 0, IS_STRING, 1)
ZEND_END_ARG_INFO()


ZEND_METHOD(Quorix_JobQueue_ScheduledTime, __construct);
/* These methods are declared here so the function tables below can point at them. */
ZEND_METHOD(Quorix_JobQueue_ScheduledTime, getSchedule);
ZEND_METHOD(Quorix_JobQueue_RecurringSchedule, __construct);
ZEND_METHOD(Quorix_JobQueue_RecurringSchedule, getSchedule);


/* The Schedule interface has a single abstract getSchedule returning mixed, which each
   implementing class narrows. */
static const zend_function_entry class_Quorix_JobQueue_Schedule_methods[] = {
	ZEND_ABSTRACT_ME_WITH_FLAGS(Quorix_JobQueue_Schedule, getSchedule, arginfo_class_Quorix_JobQueue_Schedule_getSchedule, ZEND_ACC_PUBLIC|ZEND_ACC_ABSTRACT)
	ZEND_FE_END
};


/* ScheduledTime requires a DateTimeInterface argument, and its getSchedule returns a nullable
   DateTimeImmutable. */
static const zend_function_entry class_Quorix_JobQueue_ScheduledTime_methods[] = {
	ZEND_ME(Quorix_JobQueue_ScheduledTime, __construct, arginfo_class_Quorix_JobQueue_ScheduledTime___construct, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_ScheduledTime, getSchedule, arginfo_class_Quorix_JobQueue_ScheduledTime_getSchedule, ZEND_ACC_PUBLIC)
	ZEND_FE_END
};


/* RecurringSchedule takes one crontab string, and its getSchedule returns a nullable string. */
static const zend_function_entry class_Quorix_JobQueue_RecurringSchedule_methods[] = {
	ZEND_ME(Quorix_JobQueue_RecurringSchedule, __construct, arginfo_class_Quorix_JobQueue_RecurringSchedule___construct, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_RecurringSchedule, getSchedule, arginfo_class_Quorix_JobQueue_RecurringSchedule_getSchedule, ZEND_ACC_PUBLIC)
	ZEND_FE_END
};

static zend_class_entry *register_class_Quorix_JobQueue_Schedule(void)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Quorix\\JobQueue", "Schedule", class_Quorix_JobQueue_Schedule_methods);
	/* Registered as an internal interface with no parent. */
	class_entry = zend_register_internal_interface(&ce);

	return class_entry;
}

static zend_class_entry *register_class_Quorix_JobQueue_ScheduledTime(zend_class_entry *class_entry_Quorix_JobQueue_Schedule)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Quorix\\JobQueue", "ScheduledTime", class_Quorix_JobQueue_ScheduledTime_methods);
	/* Because both flags are set below, the class cannot be extended by user code or serialized. */
	class_entry = zend_register_internal_class_ex(&ce, NULL);
	class_entry->ce_flags |= ZEND_ACC_FINAL|ZEND_ACC_NOT_SERIALIZABLE;
	/* Needs the Schedule interface's entry, so register_class_Quorix_JobQueue_Schedule must run
	   first. */
	zend_class_implements(class_entry, 1, class_entry_Quorix_JobQueue_Schedule);

	return class_entry;
}

static zend_class_entry *register_class_Quorix_JobQueue_RecurringSchedule(zend_class_entry *class_entry_Quorix_JobQueue_Schedule)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Quorix\\JobQueue", "RecurringSchedule", class_Quorix_JobQueue_RecurringSchedule_methods);
	class_entry = zend_register_internal_class_ex(&ce, NULL);
	class_entry->ce_flags |= ZEND_ACC_FINAL|ZEND_ACC_NOT_SERIALIZABLE;
	/* Same arrangement as ScheduledTime: final, not serializable, and implementing the interface
	   passed in. */
	zend_class_implements(class_entry, 1, class_entry_Quorix_JobQueue_Schedule);

	return class_entry;
}
