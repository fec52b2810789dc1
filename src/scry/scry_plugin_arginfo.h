/* This is a generated file, edit the .stub.php file instead.
 * Stub hash: 01c4c7f38cca6403c1a47c90511e067b7979fb14 */

ZEND_BEGIN_ARG_INFO_EX(arginfo_class_ScryPlugin___construct, 0, 0, 1)
ZEND_ARG_TYPE_INFO(0, namespace, IS_STRING, 0)
ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, enabled, _IS_BOOL, 0, "false")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_ScryPlugin_traceFunction, 0, 3, _IS_BOOL, 0)
ZEND_ARG_TYPE_INFO(0, funcName, IS_STRING, 0)
ZEND_ARG_TYPE_INFO(0, enterFunc, IS_CALLABLE, 1)
ZEND_ARG_TYPE_INFO(0, leaveFunc, IS_CALLABLE, 1)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_ScryPlugin_untraceFunction, 0, 1, _IS_BOOL, 0)
ZEND_ARG_TYPE_INFO(0, funcName, IS_STRING, 0)
ZEND_END_ARG_INFO()

#define arginfo_class_ScryPlugin_hasTraceFunction arginfo_class_ScryPlugin_untraceFunction

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_ScryPlugin_setEnabledAfter, 0, 1, IS_VOID, 0)
ZEND_ARG_TYPE_INFO(0, funcName, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_ScryPlugin_setEnabled, 0, 0, IS_VOID, 0)
ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, enable, _IS_BOOL, 0, "true")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_ScryPlugin_isEnabled, 0, 0, _IS_BOOL, 0)
ZEND_END_ARG_INFO()

ZEND_METHOD(ScryPlugin, __construct);
/* Each method declared here is defined by the ZEND_METHOD of the same name in
   scry_plugin_class.cpp. */
ZEND_METHOD(ScryPlugin, traceFunction);
ZEND_METHOD(ScryPlugin, untraceFunction);
ZEND_METHOD(ScryPlugin, hasTraceFunction);
ZEND_METHOD(ScryPlugin, setEnabledAfter);
ZEND_METHOD(ScryPlugin, setEnabled);
ZEND_METHOD(ScryPlugin, isEnabled);

/* All seven methods are public, each with its arginfo above. hasTraceFunction reuses
   untraceFunction's arginfo, since both take one string and return bool. ZEND_FE_END closes the
   table. */
static const zend_function_entry class_ScryPlugin_methods[] = {
    ZEND_ME(ScryPlugin, __construct, arginfo_class_ScryPlugin___construct, ZEND_ACC_PUBLIC)
        ZEND_ME(ScryPlugin, traceFunction, arginfo_class_ScryPlugin_traceFunction, ZEND_ACC_PUBLIC) ZEND_ME(
            ScryPlugin, untraceFunction, arginfo_class_ScryPlugin_untraceFunction, ZEND_ACC_PUBLIC)
            ZEND_ME(ScryPlugin, hasTraceFunction, arginfo_class_ScryPlugin_hasTraceFunction, ZEND_ACC_PUBLIC)
                ZEND_ME(ScryPlugin, setEnabledAfter, arginfo_class_ScryPlugin_setEnabledAfter,
                        ZEND_ACC_PUBLIC)
                    ZEND_ME(ScryPlugin, setEnabled, arginfo_class_ScryPlugin_setEnabled, ZEND_ACC_PUBLIC)
                        ZEND_ME(ScryPlugin, isEnabled, arginfo_class_ScryPlugin_isEnabled, ZEND_ACC_PUBLIC)
                            ZEND_FE_END};

/* Registers ScryPlugin as an internal class with no parent class and returns its class entry. */
static zend_class_entry* register_class_ScryPlugin(void) {
    zend_class_entry ce, *class_entry;

    INIT_CLASS_ENTRY(ce, "ScryPlugin", class_ScryPlugin_methods);
    class_entry = zend_register_internal_class_ex(&ce, NULL);
    /* The class is final and cannot be serialized. Dynamic properties are allowed: the manager
       stores each object's binding in _objectData, a property the class does not declare. */
    class_entry->ce_flags |= ZEND_ACC_FINAL | ZEND_ACC_NOT_SERIALIZABLE | ZEND_ACC_ALLOW_DYNAMIC_PROPERTIES;

    /* The AllowDynamicProperties attribute is added alongside the flag. The interned name made for
       it is released once zend_add_class_attribute has taken it. */
    zend_string* attribute_name_AllowDynamicProperties_class_ScryPlugin =
        zend_string_init_interned("AllowDynamicProperties", sizeof("AllowDynamicProperties") - 1, 1);
    zend_add_class_attribute(class_entry, attribute_name_AllowDynamicProperties_class_ScryPlugin, 0);
    zend_string_release(attribute_name_AllowDynamicProperties_class_ScryPlugin);

    return class_entry;
}
