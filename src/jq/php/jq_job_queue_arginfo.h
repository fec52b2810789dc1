/* This is a generated file, edit the .stub.php file instead.
 * Stub hash: b9187b2513ef3822e5d2776ef3358a176e05cc48 */

ZEND_BEGIN_ARG_INFO_EX(arginfo_class_Quorix_JobQueue_JobQueue___construct, 0, 0, 0)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, endpoint, IS_STRING, 1, "null")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_Quorix_JobQueue_JobQueue_getQueues, 0, 0, IS_ARRAY, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_JobQueue_getDefaultQueue, 0, 0, Quorix\\JobQueue\\Queue, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_JobQueue_getQueue, 0, 1, Quorix\\JobQueue\\Queue, 0)
	ZEND_ARG_TYPE_INFO(0, queueName, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_Quorix_JobQueue_JobQueue_hasQueue, 0, 1, _IS_BOOL, 0)
	ZEND_ARG_TYPE_INFO(0, queueName, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_JobQueue_addQueue, 0, 1, Quorix\\JobQueue\\Queue, 0)
	ZEND_ARG_TYPE_INFO(0, queueName, IS_STRING, 0)
	ZEND_ARG_OBJ_INFO_WITH_DEFAULT_VALUE(0, queueDefinition, Quorix\\JobQueue\\QueueDefinition, 1, "null")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_JobQueue_modifyQueue, 0, 2, Quorix\\JobQueue\\Queue, 0)
	ZEND_ARG_OBJ_TYPE_MASK(0, queue, Quorix\\JobQueue\\Queue, MAY_BE_STRING, NULL)
	ZEND_ARG_OBJ_INFO(0, queueDefinition, Quorix\\JobQueue\\QueueDefinition, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_Quorix_JobQueue_JobQueue_deleteQueue, 0, 1, IS_VOID, 0)
	ZEND_ARG_OBJ_TYPE_MASK(0, queue, Quorix\\JobQueue\\Queue, MAY_BE_STRING, NULL)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_class_Quorix_JobQueue_QueueDefinition___construct, 0, 0, 0)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, priority, IS_LONG, 1, "null")
	ZEND_ARG_OBJ_INFO_WITH_DEFAULT_VALUE(0, defaultJobOptions, Quorix\\JobQueue\\JobOptions, 1, "null")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_Quorix_JobQueue_QueueDefinition_getPriority, 0, 0, IS_LONG, 1)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_QueueDefinition_getDefaultJobOptions, 0, 0, Quorix\\JobQueue\\JobOptions, 1)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_QueueDefinition_setPriority, 0, 1, Quorix\\JobQueue\\QueueDefinition, 0)
	ZEND_ARG_TYPE_INFO(0, priority, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_QueueDefinition_setDefaultJobOptions, 0, 1, Quorix\\JobQueue\\QueueDefinition, 0)
	ZEND_ARG_OBJ_INFO(0, defaultJobOptions, Quorix\\JobQueue\\JobOptions, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_Quorix_JobQueue_Queue_getName, 0, 0, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_Quorix_JobQueue_Queue_getId, 0, 0, IS_LONG, 0)
ZEND_END_ARG_INFO()

#define arginfo_class_Quorix_JobQueue_Queue_getStatus arginfo_class_Quorix_JobQueue_Queue_getId

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_Queue_getDefinition, 0, 0, Quorix\\JobQueue\\QueueDefinition, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_Quorix_JobQueue_Queue_refresh, 0, 0, IS_VOID, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_Quorix_JobQueue_Queue_suspend, 0, 0, IS_VOID, 0)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, timeout, IS_LONG, 0, "0")
ZEND_END_ARG_INFO()

#define arginfo_class_Quorix_JobQueue_Queue_resume arginfo_class_Quorix_JobQueue_Queue_suspend

#define arginfo_class_Quorix_JobQueue_Queue_getJobs arginfo_class_Quorix_JobQueue_JobQueue_getQueues

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_Quorix_JobQueue_Queue_getJobsByName, 0, 1, IS_ARRAY, 0)
	ZEND_ARG_TYPE_INFO(0, name, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_Queue_getJob, 0, 1, Quorix\\JobQueue\\Job, 0)
	ZEND_ARG_TYPE_INFO(0, id, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_Queue_scheduleJob, 0, 1, Quorix\\JobQueue\\Job, 0)
	ZEND_ARG_OBJ_INFO(0, job, Quorix\\JobQueue\\JobDefinition, 0)
	ZEND_ARG_OBJ_INFO_WITH_DEFAULT_VALUE(0, schedule, Quorix\\JobQueue\\Schedule, 1, "null")
	ZEND_ARG_OBJ_INFO_WITH_DEFAULT_VALUE(0, jobOptions, Quorix\\JobQueue\\JobOptions, 1, "null")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_Quorix_JobQueue_Queue_cancelJob, 0, 1, IS_VOID, 0)
	ZEND_ARG_OBJ_TYPE_MASK(0, job, Quorix\\JobQueue\\Job, MAY_BE_LONG, NULL)
ZEND_END_ARG_INFO()

#define arginfo_class_Quorix_JobQueue_Job_getQueueName arginfo_class_Quorix_JobQueue_Queue_getName

#define arginfo_class_Quorix_JobQueue_Job_getId arginfo_class_Quorix_JobQueue_Queue_getId

#define arginfo_class_Quorix_JobQueue_Job_getRetryCount arginfo_class_Quorix_JobQueue_Queue_getId

#define arginfo_class_Quorix_JobQueue_Job_getStatus arginfo_class_Quorix_JobQueue_QueueDefinition_getPriority

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_Job_getJobDefinition, 0, 0, Quorix\\JobQueue\\JobDefinition, 1)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_Job_getSchedule, 0, 0, Quorix\\JobQueue\\Schedule, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_Job_getJobOptions, 0, 0, Quorix\\JobQueue\\JobOptions, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_Quorix_JobQueue_Job_getOutput, 0, 0, IS_STRING, 1)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_Job_getCreationTime, 0, 0, DateTimeInterface, 1)
ZEND_END_ARG_INFO()

#define arginfo_class_Quorix_JobQueue_Job_getScheduledTime arginfo_class_Quorix_JobQueue_Job_getCreationTime

#define arginfo_class_Quorix_JobQueue_Job_getCompletionTime arginfo_class_Quorix_JobQueue_Job_getCreationTime

#define arginfo_class_Quorix_JobQueue_Job_refresh arginfo_class_Quorix_JobQueue_Queue_refresh


ZEND_METHOD(Quorix_JobQueue_JobQueue, __construct);
/* Takes no arguments and is declared to return array. Queue::getJobs aliases this arginfo, so
   editing it changes both methods. */
ZEND_METHOD(Quorix_JobQueue_JobQueue, getQueues);
/* Takes no arguments and is declared to return a non-null Queue. */
ZEND_METHOD(Quorix_JobQueue_JobQueue, getDefaultQueue);
/* Requires exactly one string, queueName, and declares a non-null Queue return. */
ZEND_METHOD(Quorix_JobQueue_JobQueue, getQueue);
/* Requires one string, queueName, and is declared to return bool. */
ZEND_METHOD(Quorix_JobQueue_JobQueue, hasQueue);
/* queueName is required. queueDefinition may be omitted or null, with null as its default. */
ZEND_METHOD(Quorix_JobQueue_JobQueue, addQueue);
/* Both arguments are required. The first accepts a Queue object or a string, because the type mask
   adds string. The second must be a non-null QueueDefinition. */
ZEND_METHOD(Quorix_JobQueue_JobQueue, modifyQueue);
/* Declared void. It takes the same Queue-or-string union as modifyQueue, and that argument is
   required. */
ZEND_METHOD(Quorix_JobQueue_JobQueue, deleteQueue);
/* Both parameters are optional and nullable, an int priority and a JobOptions object, each
   defaulting to null. */
ZEND_METHOD(Quorix_JobQueue_QueueDefinition, __construct);
/* Declared to return ?int. Job::getStatus borrows this arginfo, so editing it changes that
   method's declared type too. */
ZEND_METHOD(Quorix_JobQueue_QueueDefinition, getPriority);
/* Declared to return a JobOptions object or null. */
ZEND_METHOD(Quorix_JobQueue_QueueDefinition, getDefaultJobOptions);
/* Takes a non-nullable int and declares QueueDefinition as its return type. */
ZEND_METHOD(Quorix_JobQueue_QueueDefinition, setPriority);
/* The JobOptions argument is required and not nullable here, unlike the constructor's
   defaultJobOptions. */
ZEND_METHOD(Quorix_JobQueue_QueueDefinition, setDefaultJobOptions);
/* Declared to return a non-null string. Job::getQueueName shares this arginfo. */
ZEND_METHOD(Quorix_JobQueue_Queue, getName);
/* Declared to return a non-null int. Queue::getStatus, Job::getId and Job::getRetryCount all alias
   this arginfo, so all four change together. */
ZEND_METHOD(Quorix_JobQueue_Queue, getId);
/* Non-nullable int through getId's arginfo, whereas Job::getStatus is declared ?int. */
ZEND_METHOD(Quorix_JobQueue_Queue, getStatus);
/* Declared to return a non-null QueueDefinition. */
ZEND_METHOD(Quorix_JobQueue_Queue, getDefinition);
/* Void with no arguments. Job::refresh reuses this arginfo. */
ZEND_METHOD(Quorix_JobQueue_Queue, refresh);
/* Takes an optional, non-nullable int timeout that defaults to 0, and returns void. */
ZEND_METHOD(Quorix_JobQueue_Queue, suspend);
/* Aliased to suspend's arginfo, so resume also accepts an optional int timeout defaulting to 0. */
ZEND_METHOD(Quorix_JobQueue_Queue, resume);
/* Uses JobQueue::getQueues' arginfo: no arguments, array return. */
ZEND_METHOD(Quorix_JobQueue_Queue, getJobs);
/* Requires one string, name, and is declared to return array. */
ZEND_METHOD(Quorix_JobQueue_Queue, getJobsByName);
/* Requires one int, id, and declares a non-null Job return. */
ZEND_METHOD(Quorix_JobQueue_Queue, getJob);
/* Only the JobDefinition is required. schedule and jobOptions are nullable and default to null, so
   scheduleJob($def, null, $opts) passes parsing. */
ZEND_METHOD(Quorix_JobQueue_Queue, scheduleJob);
/* Accepts a Job object or an int, through the MAY_BE_LONG mask, and returns void. */
ZEND_METHOD(Quorix_JobQueue_Queue, cancelJob);
/* Borrows Queue::getName's arginfo: no arguments, non-null string. */
ZEND_METHOD(Quorix_JobQueue_Job, getQueueName);
/* Non-null int through Queue::getId's arginfo. */
ZEND_METHOD(Quorix_JobQueue_Job, getId);
/* Also uses Queue::getId's arginfo, so it is declared as a non-null int. */
ZEND_METHOD(Quorix_JobQueue_Job, getRetryCount);
/* Declared ?int through QueueDefinition::getPriority's arginfo, so null is allowed, unlike
   Queue::getStatus. */
ZEND_METHOD(Quorix_JobQueue_Job, getStatus);
/* The declared JobDefinition return is nullable. */
ZEND_METHOD(Quorix_JobQueue_Job, getJobDefinition);
/* Declared to return a non-nullable Schedule. */
ZEND_METHOD(Quorix_JobQueue_Job, getSchedule);
/* Declared to return a non-null JobOptions. */
ZEND_METHOD(Quorix_JobQueue_Job, getJobOptions);
/* Declared to return a string or null. */
ZEND_METHOD(Quorix_JobQueue_Job, getOutput);
/* Declared to return a DateTimeInterface or null. getScheduledTime and getCompletionTime share
   this arginfo. */
ZEND_METHOD(Quorix_JobQueue_Job, getCreationTime);
/* Same nullable DateTimeInterface signature as getCreationTime. */
ZEND_METHOD(Quorix_JobQueue_Job, getScheduledTime);
/* Same nullable DateTimeInterface signature as getCreationTime. */
ZEND_METHOD(Quorix_JobQueue_Job, getCompletionTime);
/* Void with no arguments, through Queue::refresh's arginfo. */
ZEND_METHOD(Quorix_JobQueue_Job, refresh);


/* Method table for JobQueue. Each ZEND_ME links a handler to its arginfo with public access, and
   the engine reads rows until the ZEND_FE_END sentinel, so that row must stay last. */
static const zend_function_entry class_Quorix_JobQueue_JobQueue_methods[] = {
	ZEND_ME(Quorix_JobQueue_JobQueue, __construct, arginfo_class_Quorix_JobQueue_JobQueue___construct, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_JobQueue, getQueues, arginfo_class_Quorix_JobQueue_JobQueue_getQueues, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_JobQueue, getDefaultQueue, arginfo_class_Quorix_JobQueue_JobQueue_getDefaultQueue, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_JobQueue, getQueue, arginfo_class_Quorix_JobQueue_JobQueue_getQueue, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_JobQueue, hasQueue, arginfo_class_Quorix_JobQueue_JobQueue_hasQueue, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_JobQueue, addQueue, arginfo_class_Quorix_JobQueue_JobQueue_addQueue, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_JobQueue, modifyQueue, arginfo_class_Quorix_JobQueue_JobQueue_modifyQueue, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_JobQueue, deleteQueue, arginfo_class_Quorix_JobQueue_JobQueue_deleteQueue, ZEND_ACC_PUBLIC)
	ZEND_FE_END
};


/* A handler declared above becomes callable from PHP only once it has a row in this table. */
static const zend_function_entry class_Quorix_JobQueue_QueueDefinition_methods[] = {
	ZEND_ME(Quorix_JobQueue_QueueDefinition, __construct, arginfo_class_Quorix_JobQueue_QueueDefinition___construct, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_QueueDefinition, getPriority, arginfo_class_Quorix_JobQueue_QueueDefinition_getPriority, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_QueueDefinition, getDefaultJobOptions, arginfo_class_Quorix_JobQueue_QueueDefinition_getDefaultJobOptions, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_QueueDefinition, setPriority, arginfo_class_Quorix_JobQueue_QueueDefinition_setPriority, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_QueueDefinition, setDefaultJobOptions, arginfo_class_Quorix_JobQueue_QueueDefinition_setDefaultJobOptions, ZEND_ACC_PUBLIC)
	ZEND_FE_END
};


/* Queue's table has no __construct row, unlike the JobQueue and QueueDefinition tables. */
static const zend_function_entry class_Quorix_JobQueue_Queue_methods[] = {
	ZEND_ME(Quorix_JobQueue_Queue, getName, arginfo_class_Quorix_JobQueue_Queue_getName, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_Queue, getId, arginfo_class_Quorix_JobQueue_Queue_getId, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_Queue, getStatus, arginfo_class_Quorix_JobQueue_Queue_getStatus, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_Queue, getDefinition, arginfo_class_Quorix_JobQueue_Queue_getDefinition, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_Queue, refresh, arginfo_class_Quorix_JobQueue_Queue_refresh, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_Queue, suspend, arginfo_class_Quorix_JobQueue_Queue_suspend, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_Queue, resume, arginfo_class_Quorix_JobQueue_Queue_resume, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_Queue, getJobs, arginfo_class_Quorix_JobQueue_Queue_getJobs, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_Queue, getJobsByName, arginfo_class_Quorix_JobQueue_Queue_getJobsByName, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_Queue, getJob, arginfo_class_Quorix_JobQueue_Queue_getJob, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_Queue, scheduleJob, arginfo_class_Quorix_JobQueue_Queue_scheduleJob, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_Queue, cancelJob, arginfo_class_Quorix_JobQueue_Queue_cancelJob, ZEND_ACC_PUBLIC)
	ZEND_FE_END
};


/* Job's table also has no __construct row. Several of its arginfo names are aliases, so the
   signature that applies is the one an alias points to. */
static const zend_function_entry class_Quorix_JobQueue_Job_methods[] = {
	ZEND_ME(Quorix_JobQueue_Job, getQueueName, arginfo_class_Quorix_JobQueue_Job_getQueueName, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_Job, getId, arginfo_class_Quorix_JobQueue_Job_getId, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_Job, getRetryCount, arginfo_class_Quorix_JobQueue_Job_getRetryCount, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_Job, getStatus, arginfo_class_Quorix_JobQueue_Job_getStatus, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_Job, getJobDefinition, arginfo_class_Quorix_JobQueue_Job_getJobDefinition, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_Job, getSchedule, arginfo_class_Quorix_JobQueue_Job_getSchedule, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_Job, getJobOptions, arginfo_class_Quorix_JobQueue_Job_getJobOptions, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_Job, getOutput, arginfo_class_Quorix_JobQueue_Job_getOutput, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_Job, getCreationTime, arginfo_class_Quorix_JobQueue_Job_getCreationTime, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_Job, getScheduledTime, arginfo_class_Quorix_JobQueue_Job_getScheduledTime, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_Job, getCompletionTime, arginfo_class_Quorix_JobQueue_Job_getCompletionTime, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_Job, refresh, arginfo_class_Quorix_JobQueue_Job_refresh, ZEND_ACC_PUBLIC)
	ZEND_FE_END
};

/* Registers JobQueue with no parent and no constants, and marks it final and not serializable. */
static zend_class_entry *register_class_Quorix_JobQueue_JobQueue(void)
{
	/* ce is only a stack template. The engine copies it at registration, and class_entry points to
	   the registered copy. */
	zend_class_entry ce, *class_entry;

	/* Fills the template with the namespace, the short class name and the method table, giving
	   Quorix\JobQueue\JobQueue. */
	INIT_NS_CLASS_ENTRY(ce, "Quorix\\JobQueue", "JobQueue", class_Quorix_JobQueue_JobQueue_methods);
	/* A NULL parent means the class extends nothing. */
	class_entry = zend_register_internal_class_ex(&ce, NULL);
	/* FINAL stops PHP code from subclassing. NOT_SERIALIZABLE makes serialize() and unserialize()
	   throw for this class. */
	class_entry->ce_flags |= ZEND_ACC_FINAL|ZEND_ACC_NOT_SERIALIZABLE;

	/* The pointer goes back to the caller, which receives null only if registration did not
	   produce an entry. */
	return class_entry;
}

/* Registers QueueDefinition and declares four public int constants, from PRIORITY_LOW at 0 to
   PRIORITY_URGENT at 3, each one higher than the last. */
static zend_class_entry *register_class_Quorix_JobQueue_QueueDefinition(void)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Quorix\\JobQueue", "QueueDefinition", class_Quorix_JobQueue_QueueDefinition_methods);
	class_entry = zend_register_internal_class_ex(&ce, NULL);
	class_entry->ce_flags |= ZEND_ACC_FINAL|ZEND_ACC_NOT_SERIALIZABLE;

	/* Every constant follows the same steps: build the value zval, intern the name persistently,
	   declare it public with no doc comment, then release the local name reference. */
	zval const_PRIORITY_LOW_value;
	ZVAL_LONG(&const_PRIORITY_LOW_value, 0);
	/* The length is sizeof minus one to drop the terminating NUL, so PRIORITY_LOW gives 13 minus
	   1, which is 12 characters. */
	zend_string *const_PRIORITY_LOW_name = zend_string_init_interned("PRIORITY_LOW", sizeof("PRIORITY_LOW") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_PRIORITY_LOW_name, &const_PRIORITY_LOW_value, ZEND_ACC_PUBLIC, NULL);
	/* The release balances the init. An interned name is not freed by it, and the declared
	   constant still refers to that name. */
	zend_string_release(const_PRIORITY_LOW_name);

	zval const_PRIORITY_NORMAL_value;
	/* PRIORITY_NORMAL sits one above PRIORITY_LOW. */
	ZVAL_LONG(&const_PRIORITY_NORMAL_value, 1);
	zend_string *const_PRIORITY_NORMAL_name = zend_string_init_interned("PRIORITY_NORMAL", sizeof("PRIORITY_NORMAL") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_PRIORITY_NORMAL_name, &const_PRIORITY_NORMAL_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_PRIORITY_NORMAL_name);

	zval const_PRIORITY_HIGH_value;
	/* PRIORITY_HIGH is 2, between NORMAL and URGENT. */
	ZVAL_LONG(&const_PRIORITY_HIGH_value, 2);
	zend_string *const_PRIORITY_HIGH_name = zend_string_init_interned("PRIORITY_HIGH", sizeof("PRIORITY_HIGH") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_PRIORITY_HIGH_name, &const_PRIORITY_HIGH_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_PRIORITY_HIGH_name);

	zval const_PRIORITY_URGENT_value;
	/* PRIORITY_URGENT takes the highest value of the four. */
	ZVAL_LONG(&const_PRIORITY_URGENT_value, 3);
	zend_string *const_PRIORITY_URGENT_name = zend_string_init_interned("PRIORITY_URGENT", sizeof("PRIORITY_URGENT") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_PRIORITY_URGENT_name, &const_PRIORITY_URGENT_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_PRIORITY_URGENT_name);

	return class_entry;
}

/* Registers Queue, final and not serializable, with three status constants numbered 0 to 2. */
static zend_class_entry *register_class_Quorix_JobQueue_Queue(void)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Quorix\\JobQueue", "Queue", class_Quorix_JobQueue_Queue_methods);
	class_entry = zend_register_internal_class_ex(&ce, NULL);
	class_entry->ce_flags |= ZEND_ACC_FINAL|ZEND_ACC_NOT_SERIALIZABLE;

	/* Queue::STATUS_RUNNING is 0 while Job::STATUS_RUNNING is 3. Constants with the same name are
	   not interchangeable between the two classes. */
	zval const_STATUS_RUNNING_value;
	ZVAL_LONG(&const_STATUS_RUNNING_value, 0);
	zend_string *const_STATUS_RUNNING_name = zend_string_init_interned("STATUS_RUNNING", sizeof("STATUS_RUNNING") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_STATUS_RUNNING_name, &const_STATUS_RUNNING_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_STATUS_RUNNING_name);

	/* Queue::STATUS_SUSPENDED is 1, whereas Job::STATUS_SUSPENDED is 4. */
	zval const_STATUS_SUSPENDED_value;
	ZVAL_LONG(&const_STATUS_SUSPENDED_value, 1);
	zend_string *const_STATUS_SUSPENDED_name = zend_string_init_interned("STATUS_SUSPENDED", sizeof("STATUS_SUSPENDED") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_STATUS_SUSPENDED_name, &const_STATUS_SUSPENDED_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_STATUS_SUSPENDED_name);

	/* STATUS_DELETED is the highest Queue status, 2. */
	zval const_STATUS_DELETED_value;
	ZVAL_LONG(&const_STATUS_DELETED_value, 2);
	zend_string *const_STATUS_DELETED_name = zend_string_init_interned("STATUS_DELETED", sizeof("STATUS_DELETED") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_STATUS_DELETED_name, &const_STATUS_DELETED_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_STATUS_DELETED_name);

	return class_entry;
}

/* Registers Job, final and not serializable, with eleven status constants numbered 0 to 10 in
   declaration order. */
static zend_class_entry *register_class_Quorix_JobQueue_Job(void)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Quorix\\JobQueue", "Job", class_Quorix_JobQueue_Job_methods);
	class_entry = zend_register_internal_class_ex(&ce, NULL);
	class_entry->ce_flags |= ZEND_ACC_FINAL|ZEND_ACC_NOT_SERIALIZABLE;

	/* Each number is written out separately, so a new status needs its own unused value. Nothing
	   here renumbers the others. */
	zval const_STATUS_CREATED_value;
	ZVAL_LONG(&const_STATUS_CREATED_value, 0);
	zend_string *const_STATUS_CREATED_name = zend_string_init_interned("STATUS_CREATED", sizeof("STATUS_CREATED") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_STATUS_CREATED_name, &const_STATUS_CREATED_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_STATUS_CREATED_name);

	zval const_STATUS_SCHEDULED_value;
	ZVAL_LONG(&const_STATUS_SCHEDULED_value, 1);
	zend_string *const_STATUS_SCHEDULED_name = zend_string_init_interned("STATUS_SCHEDULED", sizeof("STATUS_SCHEDULED") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_STATUS_SCHEDULED_name, &const_STATUS_SCHEDULED_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_STATUS_SCHEDULED_name);

	/* STATUS_WAITING_ON_PARENT is 2, between SCHEDULED and RUNNING. */
	zval const_STATUS_WAITING_ON_PARENT_value;
	ZVAL_LONG(&const_STATUS_WAITING_ON_PARENT_value, 2);
	zend_string *const_STATUS_WAITING_ON_PARENT_name = zend_string_init_interned("STATUS_WAITING_ON_PARENT", sizeof("STATUS_WAITING_ON_PARENT") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_STATUS_WAITING_ON_PARENT_name, &const_STATUS_WAITING_ON_PARENT_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_STATUS_WAITING_ON_PARENT_name);

	/* Repeats a Queue constant name with a different value, 3. */
	zval const_STATUS_RUNNING_value;
	ZVAL_LONG(&const_STATUS_RUNNING_value, 3);
	zend_string *const_STATUS_RUNNING_name = zend_string_init_interned("STATUS_RUNNING", sizeof("STATUS_RUNNING") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_STATUS_RUNNING_name, &const_STATUS_RUNNING_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_STATUS_RUNNING_name);

	/* Also shares a name with a Queue constant, here with the value 4 instead of 1. */
	zval const_STATUS_SUSPENDED_value;
	ZVAL_LONG(&const_STATUS_SUSPENDED_value, 4);
	zend_string *const_STATUS_SUSPENDED_name = zend_string_init_interned("STATUS_SUSPENDED", sizeof("STATUS_SUSPENDED") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_STATUS_SUSPENDED_name, &const_STATUS_SUSPENDED_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_STATUS_SUSPENDED_name);

	zval const_STATUS_TIMEOUT_value;
	ZVAL_LONG(&const_STATUS_TIMEOUT_value, 5);
	zend_string *const_STATUS_TIMEOUT_name = zend_string_init_interned("STATUS_TIMEOUT", sizeof("STATUS_TIMEOUT") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_STATUS_TIMEOUT_name, &const_STATUS_TIMEOUT_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_STATUS_TIMEOUT_name);

	/* The two failure statuses take 6 and 7, after STATUS_TIMEOUT at 5. */
	zval const_STATUS_FAILED_NO_WORKER_value;
	ZVAL_LONG(&const_STATUS_FAILED_NO_WORKER_value, 6);
	zend_string *const_STATUS_FAILED_NO_WORKER_name = zend_string_init_interned("STATUS_FAILED_NO_WORKER", sizeof("STATUS_FAILED_NO_WORKER") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_STATUS_FAILED_NO_WORKER_name, &const_STATUS_FAILED_NO_WORKER_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_STATUS_FAILED_NO_WORKER_name);

	zval const_STATUS_FAILED_WORKER_ERROR_value;
	ZVAL_LONG(&const_STATUS_FAILED_WORKER_ERROR_value, 7);
	zend_string *const_STATUS_FAILED_WORKER_ERROR_name = zend_string_init_interned("STATUS_FAILED_WORKER_ERROR", sizeof("STATUS_FAILED_WORKER_ERROR") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_STATUS_FAILED_WORKER_ERROR_name, &const_STATUS_FAILED_WORKER_ERROR_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_STATUS_FAILED_WORKER_ERROR_name);

	zval const_STATUS_REMOVED_value;
	ZVAL_LONG(&const_STATUS_REMOVED_value, 8);
	zend_string *const_STATUS_REMOVED_name = zend_string_init_interned("STATUS_REMOVED", sizeof("STATUS_REMOVED") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_STATUS_REMOVED_name, &const_STATUS_REMOVED_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_STATUS_REMOVED_name);

	/* STATUS_COMPLETED is 9, one above STATUS_REMOVED. */
	zval const_STATUS_COMPLETED_value;
	ZVAL_LONG(&const_STATUS_COMPLETED_value, 9);
	zend_string *const_STATUS_COMPLETED_name = zend_string_init_interned("STATUS_COMPLETED", sizeof("STATUS_COMPLETED") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_STATUS_COMPLETED_name, &const_STATUS_COMPLETED_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_STATUS_COMPLETED_name);

	/* STATUS_UNKNOWN takes the highest value, 10. */
	zval const_STATUS_UNKNOWN_value;
	ZVAL_LONG(&const_STATUS_UNKNOWN_value, 10);
	zend_string *const_STATUS_UNKNOWN_name = zend_string_init_interned("STATUS_UNKNOWN", sizeof("STATUS_UNKNOWN") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_STATUS_UNKNOWN_name, &const_STATUS_UNKNOWN_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_STATUS_UNKNOWN_name);

	/* The returned pointer carries both the method table and all eleven constants. */
	return class_entry;
}
