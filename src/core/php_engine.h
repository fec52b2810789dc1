#pragma once

// The engine's headers, in the order PHP extensions include them.
#include <php.h>
#include <php_ini.h>
#include <SAPI.h>
#include <ext/standard/info.h>
#include <zend_attributes.h>
#include <zend_exceptions.h>
#include <zend_extensions.h>
#include <zend_interfaces.h>
#include <zend_observer.h>
