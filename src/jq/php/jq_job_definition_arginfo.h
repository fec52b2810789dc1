/* This is a generated file, edit the .stub.php file instead.
 * Stub hash: 9e0ce26624627d4113cfb6966c7e5ed63619428c */

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_Quorix_JobQueue_JobDefinition_getName, 0, 0, IS_STRING, 1)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_JobDefinition_setName, 0, 0, Quorix\\JobQueue\\JobDefinition, 0)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, name, IS_STRING, 1, "null")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_class_Quorix_JobQueue_HTTPJob___construct, 0, 0, 1)
	ZEND_ARG_TYPE_INFO(0, url, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, method, IS_STRING, 0, "Quorix\\JobQueue\\HTTPJob::HTTP_METHOD_POST")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, contentType, IS_LONG, 0, "Quorix\\JobQueue\\HTTPJob::CONTENT_TYPE_JSON")
ZEND_END_ARG_INFO()

#define arginfo_class_Quorix_JobQueue_HTTPJob_getName arginfo_class_Quorix_JobQueue_JobDefinition_getName

#define arginfo_class_Quorix_JobQueue_HTTPJob_setName arginfo_class_Quorix_JobQueue_JobDefinition_setName

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_HTTPJob_setUrl, 0, 1, Quorix\\JobQueue\\HTTPJob, 0)
	ZEND_ARG_TYPE_INFO(0, url, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_HTTPJob_setMethod, 0, 1, Quorix\\JobQueue\\HTTPJob, 0)
	ZEND_ARG_TYPE_INFO(0, method, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_HTTPJob_setContentType, 0, 1, Quorix\\JobQueue\\HTTPJob, 0)
	ZEND_ARG_TYPE_INFO(0, contentType, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_HTTPJob_addHeader, 0, 2, Quorix\\JobQueue\\HTTPJob, 0)
	ZEND_ARG_TYPE_INFO(0, headerName, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO(0, value, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_HTTPJob_addQueryStringArgument, 0, 2, Quorix\\JobQueue\\HTTPJob, 0)
	ZEND_ARG_TYPE_INFO(0, key, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO(0, value, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_HTTPJob_addBodyParam, 0, 2, Quorix\\JobQueue\\HTTPJob, 0)
	ZEND_ARG_TYPE_INFO(0, key, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO(0, value, IS_MIXED, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_HTTPJob_setRawBody, 0, 1, Quorix\\JobQueue\\HTTPJob, 0)
	ZEND_ARG_TYPE_INFO(0, content, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_Quorix_JobQueue_HTTPJob_getUrl, 0, 0, IS_STRING, 0)
ZEND_END_ARG_INFO()

#define arginfo_class_Quorix_JobQueue_HTTPJob_getMethod arginfo_class_Quorix_JobQueue_HTTPJob_getUrl

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_Quorix_JobQueue_HTTPJob_getContentType, 0, 0, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_Quorix_JobQueue_HTTPJob_getHeaders, 0, 0, IS_ARRAY, 0)
ZEND_END_ARG_INFO()

#define arginfo_class_Quorix_JobQueue_HTTPJob_getQueryStringArguments arginfo_class_Quorix_JobQueue_HTTPJob_getHeaders

#define arginfo_class_Quorix_JobQueue_HTTPJob_getBody arginfo_class_Quorix_JobQueue_JobDefinition_getName

ZEND_BEGIN_ARG_INFO_EX(arginfo_class_Quorix_JobQueue_CLIJob___construct, 0, 0, 1)
	ZEND_ARG_TYPE_INFO(0, command, IS_STRING, 0)
ZEND_END_ARG_INFO()

#define arginfo_class_Quorix_JobQueue_CLIJob_getName arginfo_class_Quorix_JobQueue_JobDefinition_getName

#define arginfo_class_Quorix_JobQueue_CLIJob_setName arginfo_class_Quorix_JobQueue_JobDefinition_setName

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Quorix_JobQueue_CLIJob_setEnv, 0, 2, Quorix\\JobQueue\\CLIJob, 0)
	ZEND_ARG_TYPE_INFO(0, name, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO(0, value, IS_STRING, 0)
ZEND_END_ARG_INFO()

#define arginfo_class_Quorix_JobQueue_CLIJob_getCommand arginfo_class_Quorix_JobQueue_HTTPJob_getUrl

#define arginfo_class_Quorix_JobQueue_CLIJob_getEnv arginfo_class_Quorix_JobQueue_HTTPJob_getHeaders


ZEND_METHOD(Quorix_JobQueue_HTTPJob, __construct);
/* These declarations name the handlers that the method tables below point at. The class source
   defines every handler before it includes this header, so each name here already has a body. */
ZEND_METHOD(Quorix_JobQueue_HTTPJob, getName);
ZEND_METHOD(Quorix_JobQueue_HTTPJob, setName);
ZEND_METHOD(Quorix_JobQueue_HTTPJob, setUrl);
ZEND_METHOD(Quorix_JobQueue_HTTPJob, setMethod);
ZEND_METHOD(Quorix_JobQueue_HTTPJob, setContentType);
ZEND_METHOD(Quorix_JobQueue_HTTPJob, addHeader);
ZEND_METHOD(Quorix_JobQueue_HTTPJob, addQueryStringArgument);
ZEND_METHOD(Quorix_JobQueue_HTTPJob, addBodyParam);
ZEND_METHOD(Quorix_JobQueue_HTTPJob, setRawBody);
ZEND_METHOD(Quorix_JobQueue_HTTPJob, getUrl);
ZEND_METHOD(Quorix_JobQueue_HTTPJob, getMethod);
ZEND_METHOD(Quorix_JobQueue_HTTPJob, getContentType);
ZEND_METHOD(Quorix_JobQueue_HTTPJob, getHeaders);
ZEND_METHOD(Quorix_JobQueue_HTTPJob, getQueryStringArguments);
ZEND_METHOD(Quorix_JobQueue_HTTPJob, getBody);
/* The CLIJob handlers are separate from the HTTPJob ones even for getName and setName. Each
   handler reaches its own native type, so the two classes cannot share a handler. */
ZEND_METHOD(Quorix_JobQueue_CLIJob, __construct);
ZEND_METHOD(Quorix_JobQueue_CLIJob, getName);
ZEND_METHOD(Quorix_JobQueue_CLIJob, setName);
ZEND_METHOD(Quorix_JobQueue_CLIJob, setEnv);
ZEND_METHOD(Quorix_JobQueue_CLIJob, getCommand);
ZEND_METHOD(Quorix_JobQueue_CLIJob, getEnv);


/* The interface table has only abstract entries with no handler behind them. Any class that
   implements JobDefinition must supply getName and setName with the arginfo shared through the
   #define aliases above: a nullable string return, and an optional nullable name defaulting to
   null. */
static const zend_function_entry class_Quorix_JobQueue_JobDefinition_methods[] = {
	ZEND_ABSTRACT_ME_WITH_FLAGS(Quorix_JobQueue_JobDefinition, getName, arginfo_class_Quorix_JobQueue_JobDefinition_getName, ZEND_ACC_PUBLIC|ZEND_ACC_ABSTRACT)
	ZEND_ABSTRACT_ME_WITH_FLAGS(Quorix_JobQueue_JobDefinition, setName, arginfo_class_Quorix_JobQueue_JobDefinition_setName, ZEND_ACC_PUBLIC|ZEND_ACC_ABSTRACT)
	ZEND_FE_END
};


/* Several HTTPJob entries reuse another method's arginfo through a #define. For example, getBody
   uses getName's nullable-string return, so it may yield null. getMethod uses getUrl's
   non-nullable one, and getQueryStringArguments uses getHeaders' array return. */
static const zend_function_entry class_Quorix_JobQueue_HTTPJob_methods[] = {
	ZEND_ME(Quorix_JobQueue_HTTPJob, __construct, arginfo_class_Quorix_JobQueue_HTTPJob___construct, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_HTTPJob, getName, arginfo_class_Quorix_JobQueue_HTTPJob_getName, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_HTTPJob, setName, arginfo_class_Quorix_JobQueue_HTTPJob_setName, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_HTTPJob, setUrl, arginfo_class_Quorix_JobQueue_HTTPJob_setUrl, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_HTTPJob, setMethod, arginfo_class_Quorix_JobQueue_HTTPJob_setMethod, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_HTTPJob, setContentType, arginfo_class_Quorix_JobQueue_HTTPJob_setContentType, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_HTTPJob, addHeader, arginfo_class_Quorix_JobQueue_HTTPJob_addHeader, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_HTTPJob, addQueryStringArgument, arginfo_class_Quorix_JobQueue_HTTPJob_addQueryStringArgument, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_HTTPJob, addBodyParam, arginfo_class_Quorix_JobQueue_HTTPJob_addBodyParam, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_HTTPJob, setRawBody, arginfo_class_Quorix_JobQueue_HTTPJob_setRawBody, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_HTTPJob, getUrl, arginfo_class_Quorix_JobQueue_HTTPJob_getUrl, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_HTTPJob, getMethod, arginfo_class_Quorix_JobQueue_HTTPJob_getMethod, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_HTTPJob, getContentType, arginfo_class_Quorix_JobQueue_HTTPJob_getContentType, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_HTTPJob, getHeaders, arginfo_class_Quorix_JobQueue_HTTPJob_getHeaders, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_HTTPJob, getQueryStringArguments, arginfo_class_Quorix_JobQueue_HTTPJob_getQueryStringArguments, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_HTTPJob, getBody, arginfo_class_Quorix_JobQueue_HTTPJob_getBody, ZEND_ACC_PUBLIC)
	ZEND_FE_END
};


/* CLIJob borrows arginfo the same way: getCommand returns a non-null string like getUrl, and
   getEnv returns an array like getHeaders. */
static const zend_function_entry class_Quorix_JobQueue_CLIJob_methods[] = {
	ZEND_ME(Quorix_JobQueue_CLIJob, __construct, arginfo_class_Quorix_JobQueue_CLIJob___construct, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_CLIJob, getName, arginfo_class_Quorix_JobQueue_CLIJob_getName, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_CLIJob, setName, arginfo_class_Quorix_JobQueue_CLIJob_setName, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_CLIJob, setEnv, arginfo_class_Quorix_JobQueue_CLIJob_setEnv, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_CLIJob, getCommand, arginfo_class_Quorix_JobQueue_CLIJob_getCommand, ZEND_ACC_PUBLIC)
	ZEND_ME(Quorix_JobQueue_CLIJob, getEnv, arginfo_class_Quorix_JobQueue_CLIJob_getEnv, ZEND_ACC_PUBLIC)
	ZEND_FE_END
};

/* The interface has to be registered first, because both class registrations below take its entry
   in order to implement it. */
static zend_class_entry *register_class_Quorix_JobQueue_JobDefinition(void)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Quorix\\JobQueue", "JobDefinition", class_Quorix_JobQueue_JobDefinition_methods);
	/* zend_register_internal_interface marks the entry as an interface, so the abstract table
	   above becomes a contract rather than a class that could be instantiated. */
	class_entry = zend_register_internal_interface(&ce);

	return class_entry;
}

/* HTTPJob has no parent class and gets its type only from the interface. Its six constants fall
   into two groups: three string methods and three integer content types. */
static zend_class_entry *register_class_Quorix_JobQueue_HTTPJob(zend_class_entry *class_entry_Quorix_JobQueue_JobDefinition)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Quorix\\JobQueue", "HTTPJob", class_Quorix_JobQueue_HTTPJob_methods);
	/* A NULL parent means HTTPJob extends nothing. instanceof JobDefinition holds only because of
	   the zend_class_implements call below. */
	class_entry = zend_register_internal_class_ex(&ce, NULL);
	/* ZEND_ACC_FINAL stops PHP code from subclassing HTTPJob. ZEND_ACC_NOT_SERIALIZABLE makes
	   serialize() and unserialize() throw for it, so its native state never has to survive a round
	   trip. */
	class_entry->ce_flags |= ZEND_ACC_FINAL|ZEND_ACC_NOT_SERIALIZABLE;
	/* The interface is attached after the flags are set. Any interface_gets_implemented hook the
	   caller has installed on the interface by then is consulted for HTTPJob here. */
	zend_class_implements(class_entry, 1, class_entry_Quorix_JobQueue_JobDefinition);

	zval const_HTTP_METHOD_GET_value;
	/* The value string is allocated persistently (last argument 1) because class constants outlive
	   any single request. The zval takes it over without an extra release. strlen("GET") gives 3,
	   the same count as sizeof minus the terminator used for the name. */
	zend_string *const_HTTP_METHOD_GET_value_str = zend_string_init("GET", strlen("GET"), 1);
	ZVAL_STR(&const_HTTP_METHOD_GET_value, const_HTTP_METHOD_GET_value_str);
	/* The name is interned, so the release after the declaration leaves the string in place for
	   the constant table to keep using. */
	zend_string *const_HTTP_METHOD_GET_name = zend_string_init_interned("HTTP_METHOD_GET", sizeof("HTTP_METHOD_GET") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_HTTP_METHOD_GET_name, &const_HTTP_METHOD_GET_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_HTTP_METHOD_GET_name);

	zval const_HTTP_METHOD_POST_value;
	/* "POST" is the value the constructor falls back to when no method argument is given. This
	   matches the HTTP_METHOD_POST default that the constructor's arginfo shows. */
	zend_string *const_HTTP_METHOD_POST_value_str = zend_string_init("POST", strlen("POST"), 1);
	ZVAL_STR(&const_HTTP_METHOD_POST_value, const_HTTP_METHOD_POST_value_str);
	zend_string *const_HTTP_METHOD_POST_name = zend_string_init_interned("HTTP_METHOD_POST", sizeof("HTTP_METHOD_POST") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_HTTP_METHOD_POST_name, &const_HTTP_METHOD_POST_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_HTTP_METHOD_POST_name);

	zval const_HTTP_METHOD_PUT_value;
	/* PUT completes the three method constants. Only these three appear as constants; the shown
	   code does not limit setMethod to them. */
	zend_string *const_HTTP_METHOD_PUT_value_str = zend_string_init("PUT", strlen("PUT"), 1);
	ZVAL_STR(&const_HTTP_METHOD_PUT_value, const_HTTP_METHOD_PUT_value_str);
	zend_string *const_HTTP_METHOD_PUT_name = zend_string_init_interned("HTTP_METHOD_PUT", sizeof("HTTP_METHOD_PUT") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_HTTP_METHOD_PUT_name, &const_HTTP_METHOD_PUT_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_HTTP_METHOD_PUT_name);

	zval const_CONTENT_TYPE_JSON_value;
	/* CONTENT_TYPE_JSON is 0, the same value the constructor's contentType variable starts with.
	   Omitting the argument and passing HTTPJob::CONTENT_TYPE_JSON therefore give the same job. */
	ZVAL_LONG(&const_CONTENT_TYPE_JSON_value, 0);
	zend_string *const_CONTENT_TYPE_JSON_name = zend_string_init_interned("CONTENT_TYPE_JSON", sizeof("CONTENT_TYPE_JSON") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_CONTENT_TYPE_JSON_name, &const_CONTENT_TYPE_JSON_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_CONTENT_TYPE_JSON_name);

	zval const_CONTENT_TYPE_URL_ENCODED_value;
	/* Integer constants need no allocation: ZVAL_LONG stores the value directly in the zval, so
	   there is no value string to hand over. */
	ZVAL_LONG(&const_CONTENT_TYPE_URL_ENCODED_value, 1);
	zend_string *const_CONTENT_TYPE_URL_ENCODED_name = zend_string_init_interned("CONTENT_TYPE_URL_ENCODED", sizeof("CONTENT_TYPE_URL_ENCODED") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_CONTENT_TYPE_URL_ENCODED_name, &const_CONTENT_TYPE_URL_ENCODED_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_CONTENT_TYPE_URL_ENCODED_name);

	zval const_CONTENT_TYPE_KORVA_SERVER_value;
	/* The content types run 0, 1, 2 in declaration order. A maintainer adding one should keep them
	   distinct, since setContentType receives only the bare integer. */
	ZVAL_LONG(&const_CONTENT_TYPE_KORVA_SERVER_value, 2);
	zend_string *const_CONTENT_TYPE_KORVA_SERVER_name = zend_string_init_interned("CONTENT_TYPE_KORVA_SERVER", sizeof("CONTENT_TYPE_KORVA_SERVER") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_CONTENT_TYPE_KORVA_SERVER_name, &const_CONTENT_TYPE_KORVA_SERVER_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_CONTENT_TYPE_KORVA_SERVER_name);

	/* The entry is returned with its constants already declared. The caller must still bind it to
	   the native class before any object is created. */
	return class_entry;
}

/* CLIJob repeats HTTPJob's pattern without constants: no parent, final, not serializable, and the
   same interface entry. */
static zend_class_entry *register_class_Quorix_JobQueue_CLIJob(zend_class_entry *class_entry_Quorix_JobQueue_JobDefinition)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Quorix\\JobQueue", "CLIJob", class_Quorix_JobQueue_CLIJob_methods);
	class_entry = zend_register_internal_class_ex(&ce, NULL);
	/* Being final also means a CLIJob object's class entry is always exactly CLIJob, which the
	   class source relies on when it tells job types apart by comparing entries. */
	class_entry->ce_flags |= ZEND_ACC_FINAL|ZEND_ACC_NOT_SERIALIZABLE;
	zend_class_implements(class_entry, 1, class_entry_Quorix_JobQueue_JobDefinition);

	return class_entry;
}
