/* This is a generated file, edit the .stub.php file instead.
 * Stub hash: 73fe64d14542e82b3921c05b574dfda4a4c80b21 */

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_scry_disable, 0, 0, IS_VOID, 0)
ZEND_END_ARG_INFO()

#define arginfo_scry_enable arginfo_scry_disable

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_monitor_custom_event, 0, 2, _IS_BOOL, 1)
	ZEND_ARG_TYPE_INFO(0, type, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO(0, text, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, userData, IS_MIXED, 0, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, userSeverity, IS_LONG, 0, "-2")
ZEND_END_ARG_INFO()

#define arginfo_korva_monitor_custom_event arginfo_monitor_custom_event

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_monitor_custom_event_ex, 0, 3, _IS_BOOL, 1)
	ZEND_ARG_TYPE_INFO(0, type, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO(0, text, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO(0, ruleName, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, userData, IS_MIXED, 0, "null")
ZEND_END_ARG_INFO()

#define arginfo_korva_monitor_custom_event_ex arginfo_monitor_custom_event_ex

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_korva_codetracing_event, 0, 1, IS_LONG, 1)
	ZEND_ARG_TYPE_INFO(0, eventName, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_MASK_EX(arginfo_quorixinfo, 0, 0, MAY_BE_ARRAY|MAY_BE_BOOL)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, flags, IS_LONG, 0, "QUORIX_INFO_PRINT")
ZEND_END_ARG_INFO()


ZEND_FUNCTION(scry_disable);
/* Shares scry_disable's arginfo: no arguments and a void return. */
ZEND_FUNCTION(scry_enable);
/* Two required strings; userData defaults to null and userSeverity to -2; the return is a nullable
   bool. */
ZEND_FUNCTION(monitor_custom_event);
/* Three required strings including ruleName, plus an optional userData;
   korva_monitor_custom_event_ex reuses this arginfo. */
ZEND_FUNCTION(monitor_custom_event_ex);
/* Takes one required eventName string and returns a nullable integer. */
ZEND_FUNCTION(korva_codetracing_event);
/* flags defaults to QUORIX_INFO_PRINT; the return is either an array or a bool. */
ZEND_FUNCTION(quorixinfo);


/* Each ZEND_FALIAS entry binds a korva_ name to the same C function as its plain name. */
static const zend_function_entry ext_functions[] = {
	ZEND_FE(scry_disable, arginfo_scry_disable)
	ZEND_FE(scry_enable, arginfo_scry_enable)
	ZEND_FE(monitor_custom_event, arginfo_monitor_custom_event)
	ZEND_FALIAS(korva_monitor_custom_event, monitor_custom_event, arginfo_korva_monitor_custom_event)
	ZEND_FE(monitor_custom_event_ex, arginfo_monitor_custom_event_ex)
	ZEND_FALIAS(korva_monitor_custom_event_ex, monitor_custom_event_ex, arginfo_korva_monitor_custom_event_ex)
	ZEND_FE(korva_codetracing_event, arginfo_korva_codetracing_event)
	ZEND_FE(quorixinfo, arginfo_quorixinfo)
	ZEND_FE_END
};
