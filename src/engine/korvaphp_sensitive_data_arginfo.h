/* This is a generated file, edit the .stub.php file instead.
 * Stub hash: 39d5fe1de74d7fa96394512d6cd3e5ec214511b5 */

ZEND_BEGIN_ARG_INFO_EX(arginfo_class_QuorixSensitiveValue___construct, 0, 0, 1)
	ZEND_ARG_TYPE_INFO(0, value, IS_MIXED, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_QuorixSensitiveValue_getValue, 0, 0, IS_MIXED, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_QuorixSensitiveValue___debugInfo, 0, 0, IS_ARRAY, 0)
ZEND_END_ARG_INFO()


ZEND_METHOD(QuorixSensitiveValue, __construct);
ZEND_METHOD(QuorixSensitiveValue, getValue);
ZEND_METHOD(QuorixSensitiveValue, __debugInfo);


/* Binds the three handlers to their argument info; all are public, and the list ends with
   ZEND_FE_END. */
static const zend_function_entry class_QuorixSensitiveValue_methods[] = {
	ZEND_ME(QuorixSensitiveValue, __construct, arginfo_class_QuorixSensitiveValue___construct, ZEND_ACC_PUBLIC)
	ZEND_ME(QuorixSensitiveValue, getValue, arginfo_class_QuorixSensitiveValue_getValue, ZEND_ACC_PUBLIC)
	ZEND_ME(QuorixSensitiveValue, __debugInfo, arginfo_class_QuorixSensitiveValue___debugInfo, ZEND_ACC_PUBLIC)
	ZEND_FE_END
};

/* Called from SensitiveDataHandler::minit each time the module starts; it returns the entry kept
   in sensitive_value_class. */
static zend_class_entry *register_class_QuorixSensitiveValue(void)
{
	zend_class_entry ce, *class_entry;

	INIT_CLASS_ENTRY(ce, "QuorixSensitiveValue", class_QuorixSensitiveValue_methods);
	class_entry = zend_register_internal_class_ex(&ce, NULL);
	/* Final, without dynamic properties and not serializable, so a masked value cannot be
	   subclassed, given extra properties or passed to serialize(). */
	class_entry->ce_flags |= ZEND_ACC_FINAL|ZEND_ACC_NO_DYNAMIC_PROPERTIES|ZEND_ACC_NOT_SERIALIZABLE;

	zval property_value_default_value;
	ZVAL_UNDEF(&property_value_default_value);
	/* Allocated persistent (the 1), since the class table it goes into outlives each request. */
	zend_string *property_value_name = zend_string_init("value", sizeof("value") - 1, 1);
	/* A private readonly property of any type, left undefined until __construct or mask writes it
	   once. */
	zend_declare_typed_property(class_entry, property_value_name, &property_value_default_value, ZEND_ACC_PRIVATE|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_ANY));
	zend_string_release(property_value_name);

	return class_entry;
}
