/* This is a generated file, edit the .stub.php file instead.
 * Stub hash: 2775e24024f4bb38c669fcb5ec275f18e330ebf1 */

ZEND_BEGIN_ARG_INFO_EX(arginfo_class_Quorix_JobQueue_JobOptions___construct, 0, 0, 0)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, priority, IS_LONG, 1, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, timeout, IS_LONG, 1, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, allowedRetries, IS_LONG, 1, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, retryWaitTime, IS_LONG, 1, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, persistOutput, IS_LONG, 1, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, validateSsl, _IS_BOOL, 1, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, retryAlgorithm, IS_LONG, 1, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, maxRetryWaitTime, IS_LONG, 1, "null")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_Quorix_JobQueue_JobOptions_getPriority, 0, 0, IS_LONG, 1)
ZEND_END_ARG_INFO()

#define arginfo_class_Quorix_JobQueue_JobOptions_getTimeout arginfo_class_Quorix_JobQueue_JobOptions_getPriority

#define arginfo_class_Quorix_JobQueue_JobOptions_getAllowedRetries arginfo_class_Quorix_JobQueue_JobOptions_getPriority

#define arginfo_class_Quorix_JobQueue_JobOptions_getRetryWaitTime arginfo_class_Quorix_JobQueue_JobOptions_getPriority

#define arginfo_class_Quorix_JobQueue_JobOptions_getMaxRetryWaitTime arginfo_class_Quorix_JobQueue_JobOptions_getPriority

#define arginfo_class_Quorix_JobQueue_JobOptions_getRetryAlgorithm arginfo_class_Quorix_JobQueue_JobOptions_getPriority

#define arginfo_class_Quorix_JobQueue_JobOptions_getPersistOutput arginfo_class_Quorix_JobQueue_JobOptions_getPriority

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_Quorix_JobQueue_JobOptions_willValidateSsl, 0, 0, _IS_BOOL, 1)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_JobOptions_setPriority, 0, 1, Quorix\\JobQueue\\JobOptions, 0)
	ZEND_ARG_TYPE_INFO(0, priority, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_JobOptions_setTimeout, 0, 1, Quorix\\JobQueue\\JobOptions, 0)
	ZEND_ARG_TYPE_INFO(0, seconds, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_JobOptions_setAllowedRetries, 0, 1, Quorix\\JobQueue\\JobOptions, 0)
	ZEND_ARG_TYPE_INFO(0, retries, IS_LONG, 0)
ZEND_END_ARG_INFO()

#define arginfo_class_Quorix_JobQueue_JobOptions_setRetryWaitTime arginfo_class_Quorix_JobQueue_JobOptions_setTimeout

#define arginfo_class_Quorix_JobQueue_JobOptions_setMaxRetryWaitTime arginfo_class_Quorix_JobQueue_JobOptions_setTimeout

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_JobOptions_setRetryAlgorithm, 0, 1, Quorix\\JobQueue\\JobOptions, 0)
	ZEND_ARG_TYPE_INFO(0, algorithm, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_JobOptions_setPersistOutput, 0, 1, Quorix\\JobQueue\\JobOptions, 0)
	ZEND_ARG_TYPE_INFO(0, persist, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_JobOptions_validateSsl, 0, 1, Quorix\\JobQueue\\JobOptions, 0)
	ZEND_ARG_TYPE_INFO(0, validate, _IS_BOOL, 0)
ZEND_END_ARG_INFO()


ZEND_METHOD(Quorix_JobQueue_JobOptions, __construct);
/* Handlers for the JobOptions method table below. Each must be defined under exactly these names
   wherever the table is compiled. */
ZEND_METHOD(Quorix_JobQueue_JobOptions, getPriority);
ZEND_METHOD(Quorix_JobQueue_JobOptions, getTimeout);
ZEND_METHOD(Quorix_JobQueue_JobOptions, getAllowedRetries);
ZEND_METHOD(Quorix_JobQueue_JobOptions, getRetryWaitTime);
ZEND_METHOD(Quorix_JobQueue_JobOptions, getMaxRetryWaitTime);
ZEND_METHOD(Quorix_JobQueue_JobOptions, getRetryAlgorithm);
ZEND_METHOD(Quorix_JobQueue_JobOptions, getPersistOutput);
ZEND_METHOD(Quorix_JobQueue_JobOptions, willValidateSsl);
ZEND_METHOD(Quorix_JobQueue_JobOptions, setPriority);
ZEND_METHOD(Quorix_JobQueue_JobOptions, setTimeout);
ZEND_METHOD(Quorix_JobQueue_JobOptions, setAllowedRetries);
ZEND_METHOD(Quorix_JobQueue_JobOptions, setRetryWaitTime);
ZEND_METHOD(Quorix_JobQueue_JobOptions, setMaxRetryWaitTime);
ZEND_METHOD(Quorix_JobQueue_JobOptions, setRetryAlgorithm);
ZEND_METHOD(Quorix_JobQueue_JobOptions, setPersistOutput);
ZEND_METHOD(Quorix_JobQueue_JobOptions, validateSsl);


/* The table has seventeen entries: the constructor, eight getters and eight setters. Every getter
   returns a nullable integer through getPriority's shared arginfo, except willValidateSsl, which
   returns a nullable bool. Each setter declares a JobOptions return. */
static const zend_function_entry class_Quorix_JobQueue_JobOptions_methods[] = {
	ZEND_ME(Quorix_JobQueue_JobOptions, __construct, arginfo_class_Quorix_JobQueue_JobOptions___construct, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_JobOptions, getPriority, arginfo_class_Quorix_JobQueue_JobOptions_getPriority, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_JobOptions, getTimeout, arginfo_class_Quorix_JobQueue_JobOptions_getTimeout, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_JobOptions, getAllowedRetries, arginfo_class_Quorix_JobQueue_JobOptions_getAllowedRetries, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_JobOptions, getRetryWaitTime, arginfo_class_Quorix_JobQueue_JobOptions_getRetryWaitTime, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_JobOptions, getMaxRetryWaitTime, arginfo_class_Quorix_JobQueue_JobOptions_getMaxRetryWaitTime, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_JobOptions, getRetryAlgorithm, arginfo_class_Quorix_JobQueue_JobOptions_getRetryAlgorithm, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_JobOptions, getPersistOutput, arginfo_class_Quorix_JobQueue_JobOptions_getPersistOutput, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_JobOptions, willValidateSsl, arginfo_class_Quorix_JobQueue_JobOptions_willValidateSsl, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_JobOptions, setPriority, arginfo_class_Quorix_JobQueue_JobOptions_setPriority, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_JobOptions, setTimeout, arginfo_class_Quorix_JobQueue_JobOptions_setTimeout, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_JobOptions, setAllowedRetries, arginfo_class_Quorix_JobQueue_JobOptions_setAllowedRetries, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_JobOptions, setRetryWaitTime, arginfo_class_Quorix_JobQueue_JobOptions_setRetryWaitTime, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_JobOptions, setMaxRetryWaitTime, arginfo_class_Quorix_JobQueue_JobOptions_setMaxRetryWaitTime, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_JobOptions, setRetryAlgorithm, arginfo_class_Quorix_JobQueue_JobOptions_setRetryAlgorithm, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_JobOptions, setPersistOutput, arginfo_class_Quorix_JobQueue_JobOptions_setPersistOutput, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_JobOptions, validateSsl, arginfo_class_Quorix_JobQueue_JobOptions_validateSsl, ZEND_ACC_PUBLIC)
	ZEND_FE_END
};

/* JobOptions has no parent and no interface. Its constants fall into three groups, for priority,
   retry delay and output persistence. */
static zend_class_entry *register_class_Quorix_JobQueue_JobOptions(void)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Quorix\\JobQueue", "JobOptions", class_Quorix_JobQueue_JobOptions_methods);
	class_entry = zend_register_internal_class_ex(&ce, NULL);
	/* Final and not serializable, like the job classes: PHP code cannot subclass JobOptions, and
	   serialize() throws for it. */
	class_entry->ce_flags |= ZEND_ACC_FINAL|ZEND_ACC_NOT_SERIALIZABLE;

	/* Each constant value here is a plain integer stored with ZVAL_LONG, so only the interned
	   names are created and then released after declaring. */
	zval const_PRIORITY_LOW_value;
	/* Priorities run 0 to 3 in declaration order: LOW 0, NORMAL 1, HIGH 2, URGENT 3. */
	ZVAL_LONG(&const_PRIORITY_LOW_value, 0);
	zend_string *const_PRIORITY_LOW_name = zend_string_init_interned("PRIORITY_LOW", sizeof("PRIORITY_LOW") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_PRIORITY_LOW_name, &const_PRIORITY_LOW_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_PRIORITY_LOW_name);

	zval const_PRIORITY_NORMAL_value;
	ZVAL_LONG(&const_PRIORITY_NORMAL_value, 1);
	zend_string *const_PRIORITY_NORMAL_name = zend_string_init_interned("PRIORITY_NORMAL", sizeof("PRIORITY_NORMAL") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_PRIORITY_NORMAL_name, &const_PRIORITY_NORMAL_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_PRIORITY_NORMAL_name);

	zval const_PRIORITY_HIGH_value;
	ZVAL_LONG(&const_PRIORITY_HIGH_value, 2);
	zend_string *const_PRIORITY_HIGH_name = zend_string_init_interned("PRIORITY_HIGH", sizeof("PRIORITY_HIGH") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_PRIORITY_HIGH_name, &const_PRIORITY_HIGH_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_PRIORITY_HIGH_name);

	/* URGENT is the largest priority value declared here, at 3. */
	zval const_PRIORITY_URGENT_value;
	ZVAL_LONG(&const_PRIORITY_URGENT_value, 3);
	zend_string *const_PRIORITY_URGENT_name = zend_string_init_interned("PRIORITY_URGENT", sizeof("PRIORITY_URGENT") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_PRIORITY_URGENT_name, &const_PRIORITY_URGENT_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_PRIORITY_URGENT_name);

	/* The retry-delay group restarts at 0, so its values overlap the priorities. PRIORITY_LOW and
	   RETRY_DELAY_FIXED are both 0, and only the setter that receives a value tells the two apart. */
	zval const_RETRY_DELAY_FIXED_value;
	ZVAL_LONG(&const_RETRY_DELAY_FIXED_value, 0);
	zend_string *const_RETRY_DELAY_FIXED_name = zend_string_init_interned("RETRY_DELAY_FIXED", sizeof("RETRY_DELAY_FIXED") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_RETRY_DELAY_FIXED_name, &const_RETRY_DELAY_FIXED_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_RETRY_DELAY_FIXED_name);

	zval const_RETRY_DELAY_LINEAR_BACKOFF_value;
	ZVAL_LONG(&const_RETRY_DELAY_LINEAR_BACKOFF_value, 1);
	zend_string *const_RETRY_DELAY_LINEAR_BACKOFF_name = zend_string_init_interned("RETRY_DELAY_LINEAR_BACKOFF", sizeof("RETRY_DELAY_LINEAR_BACKOFF") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_RETRY_DELAY_LINEAR_BACKOFF_name, &const_RETRY_DELAY_LINEAR_BACKOFF_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_RETRY_DELAY_LINEAR_BACKOFF_name);

	/* EXPONENTIAL_BACKOFF is 2, the same integer as PRIORITY_HIGH and PERSIST_OUTPUT_ERROR. */
	zval const_RETRY_DELAY_EXPONENTIAL_BACKOFF_value;
	ZVAL_LONG(&const_RETRY_DELAY_EXPONENTIAL_BACKOFF_value, 2);
	zend_string *const_RETRY_DELAY_EXPONENTIAL_BACKOFF_name = zend_string_init_interned("RETRY_DELAY_EXPONENTIAL_BACKOFF", sizeof("RETRY_DELAY_EXPONENTIAL_BACKOFF") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_RETRY_DELAY_EXPONENTIAL_BACKOFF_name, &const_RETRY_DELAY_EXPONENTIAL_BACKOFF_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_RETRY_DELAY_EXPONENTIAL_BACKOFF_name);

	zval const_RETRY_DELAY_EXPONENTIAL_JITTER_value;
	ZVAL_LONG(&const_RETRY_DELAY_EXPONENTIAL_JITTER_value, 3);
	zend_string *const_RETRY_DELAY_EXPONENTIAL_JITTER_name = zend_string_init_interned("RETRY_DELAY_EXPONENTIAL_JITTER", sizeof("RETRY_DELAY_EXPONENTIAL_JITTER") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_RETRY_DELAY_EXPONENTIAL_JITTER_name, &const_RETRY_DELAY_EXPONENTIAL_JITTER_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_RETRY_DELAY_EXPONENTIAL_JITTER_name);

	/* DECORRELATED_JITTER at 4 is the highest value in any group. The retry-delay group runs 0 to
	   4 and has five members. */
	zval const_RETRY_DELAY_DECORRELATED_JITTER_value;
	ZVAL_LONG(&const_RETRY_DELAY_DECORRELATED_JITTER_value, 4);
	zend_string *const_RETRY_DELAY_DECORRELATED_JITTER_name = zend_string_init_interned("RETRY_DELAY_DECORRELATED_JITTER", sizeof("RETRY_DELAY_DECORRELATED_JITTER") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_RETRY_DELAY_DECORRELATED_JITTER_name, &const_RETRY_DELAY_DECORRELATED_JITTER_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_RETRY_DELAY_DECORRELATED_JITTER_name);

	/* The persist-output group restarts at 0 as well and runs 0 to 2. Nothing in the declarations
	   stops a priority constant from being passed to setPersistOutput, since all three groups are
	   bare integers. */
	zval const_PERSIST_OUTPUT_NO_value;
	ZVAL_LONG(&const_PERSIST_OUTPUT_NO_value, 0);
	zend_string *const_PERSIST_OUTPUT_NO_name = zend_string_init_interned("PERSIST_OUTPUT_NO", sizeof("PERSIST_OUTPUT_NO") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_PERSIST_OUTPUT_NO_name, &const_PERSIST_OUTPUT_NO_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_PERSIST_OUTPUT_NO_name);

	/* PERSIST_OUTPUT_YES is 1, the same integer as PRIORITY_NORMAL and RETRY_DELAY_LINEAR_BACKOFF. */
	zval const_PERSIST_OUTPUT_YES_value;
	ZVAL_LONG(&const_PERSIST_OUTPUT_YES_value, 1);
	zend_string *const_PERSIST_OUTPUT_YES_name = zend_string_init_interned("PERSIST_OUTPUT_YES", sizeof("PERSIST_OUTPUT_YES") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_PERSIST_OUTPUT_YES_name, &const_PERSIST_OUTPUT_YES_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_PERSIST_OUTPUT_YES_name);

	/* PERSIST_OUTPUT_ERROR is the last constant declared. It brings the total to twelve: four
	   priorities, five retry delays and three persist-output values. */
	zval const_PERSIST_OUTPUT_ERROR_value;
	ZVAL_LONG(&const_PERSIST_OUTPUT_ERROR_value, 2);
	zend_string *const_PERSIST_OUTPUT_ERROR_name = zend_string_init_interned("PERSIST_OUTPUT_ERROR", sizeof("PERSIST_OUTPUT_ERROR") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_PERSIST_OUTPUT_ERROR_name, &const_PERSIST_OUTPUT_ERROR_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_PERSIST_OUTPUT_ERROR_name);

	/* The entry is returned with all constants in place. The caller must bind it to the native
	   options type before any JobOptions object is created. */
	return class_entry;
}
