// scry_enable() and scry_disable(): kept for scripts written against earlier
// releases; they do nothing and ignore their arguments.

#include "core/php_engine.h"

ZEND_FUNCTION(scry_enable) {
    (void)execute_data;
}

ZEND_FUNCTION(scry_disable) {
    (void)execute_data;
}
