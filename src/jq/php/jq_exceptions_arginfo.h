/* This is a generated file, edit the .stub.php file instead.
 * Stub hash: 57698f7d12d44d021b5cebe72ec3b0ba5675d76b */




static const zend_function_entry class_Quorix_JobQueue_Exception_Other_methods[] = {
	ZEND_FE_END
};


/* The exception method tables all hold only the end marker. None of these classes declares a
   method of its own, so each one behaves exactly like the parent entry it is registered under. */
static const zend_function_entry class_Quorix_JobQueue_Exception_InvalidArgument_methods[] = {
	ZEND_FE_END
};


static const zend_function_entry class_Quorix_JobQueue_Exception_InvalidMethod_methods[] = {
	ZEND_FE_END
};


static const zend_function_entry class_Quorix_JobQueue_Exception_NotInitialized_methods[] = {
	ZEND_FE_END
};


static const zend_function_entry class_Quorix_JobQueue_Exception_NetworkError_methods[] = {
	ZEND_FE_END
};


static const zend_function_entry class_Quorix_JobQueue_Exception_Timeout_methods[] = {
	ZEND_FE_END
};


static const zend_function_entry class_Quorix_JobQueue_Exception_ServerError_methods[] = {
	ZEND_FE_END
};

/* Registers Other under whatever parent entry the caller passes in. Only the parameter name points
   at RuntimeException; nothing here checks which class it really is. */
static zend_class_entry *register_class_Quorix_JobQueue_Exception_Other(zend_class_entry *class_entry_RuntimeException)
{
	zend_class_entry ce, *class_entry;

	/* ce is a stack-local template. INIT_NS_CLASS_ENTRY joins the namespace and the short name
	   into Quorix\JobQueue\Exception\Other and attaches the empty method table. */
	INIT_NS_CLASS_ENTRY(ce, "Quorix\\JobQueue\\Exception", "Other", class_Quorix_JobQueue_Exception_Other_methods);
	/* The engine builds its own entry from the template. The returned pointer, not &ce, is what
	   callers must keep for throwing these exceptions or checking instanceof. */
	class_entry = zend_register_internal_class_ex(&ce, class_entry_RuntimeException);

	return class_entry;
}

/* InvalidArgument is the only class here whose parent parameter is named for
   InvalidArgumentException. The other six take one named for RuntimeException. */
static zend_class_entry *register_class_Quorix_JobQueue_Exception_InvalidArgument(zend_class_entry *class_entry_InvalidArgumentException)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Quorix\\JobQueue\\Exception", "InvalidArgument", class_Quorix_JobQueue_Exception_InvalidArgument_methods);
	class_entry = zend_register_internal_class_ex(&ce, class_entry_InvalidArgumentException);

	return class_entry;
}

static zend_class_entry *register_class_Quorix_JobQueue_Exception_InvalidMethod(zend_class_entry *class_entry_RuntimeException)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Quorix\\JobQueue\\Exception", "InvalidMethod", class_Quorix_JobQueue_Exception_InvalidMethod_methods);
	class_entry = zend_register_internal_class_ex(&ce, class_entry_RuntimeException);

	return class_entry;
}

static zend_class_entry *register_class_Quorix_JobQueue_Exception_NotInitialized(zend_class_entry *class_entry_RuntimeException)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Quorix\\JobQueue\\Exception", "NotInitialized", class_Quorix_JobQueue_Exception_NotInitialized_methods);
	class_entry = zend_register_internal_class_ex(&ce, class_entry_RuntimeException);

	return class_entry;
}

static zend_class_entry *register_class_Quorix_JobQueue_Exception_NetworkError(zend_class_entry *class_entry_RuntimeException)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Quorix\\JobQueue\\Exception", "NetworkError", class_Quorix_JobQueue_Exception_NetworkError_methods);
	class_entry = zend_register_internal_class_ex(&ce, class_entry_RuntimeException);

	return class_entry;
}

static zend_class_entry *register_class_Quorix_JobQueue_Exception_Timeout(zend_class_entry *class_entry_RuntimeException)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Quorix\\JobQueue\\Exception", "Timeout", class_Quorix_JobQueue_Exception_Timeout_methods);
	class_entry = zend_register_internal_class_ex(&ce, class_entry_RuntimeException);

	return class_entry;
}

/* ServerError goes through the same three steps as the other six. None of these registrations uses
   another's result, so their relative order does not matter. */
static zend_class_entry *register_class_Quorix_JobQueue_Exception_ServerError(zend_class_entry *class_entry_RuntimeException)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Quorix\\JobQueue\\Exception", "ServerError", class_Quorix_JobQueue_Exception_ServerError_methods);
	class_entry = zend_register_internal_class_ex(&ce, class_entry_RuntimeException);

	return class_entry;
}
