/* The engine's floor for an observer extension: it registers a function-call observer
 * that observes nothing. What PHP pays for that alone (among others, the run-time cache
 * reset of internal functions at each request once observers hold op-array handles) is
 * the floor every observer-based extension stands on; the benches measure against it. */
#include "php.h"
#include "zend_observer.h"

static zend_observer_fcall_handlers observe_nothing(zend_execute_data *execute_data)
{
	(void)execute_data;
	return (zend_observer_fcall_handlers){NULL, NULL};
}

static PHP_MINIT_FUNCTION(observer_floor)
{
	(void)type;
	(void)module_number;
	zend_observer_fcall_register(observe_nothing);
	return SUCCESS;
}

zend_module_entry observer_floor_module_entry = {
	STANDARD_MODULE_HEADER, "observer_floor", NULL, PHP_MINIT(observer_floor), NULL, NULL, NULL, NULL,
	"1.0", STANDARD_MODULE_PROPERTIES};

ZEND_GET_MODULE(observer_floor)
