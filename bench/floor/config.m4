PHP_ARG_ENABLE([observer_floor], [whether to enable the no-op observer],
  [AS_HELP_STRING([--enable-observer-floor], [Enable the no-op observer])], [yes])

if test "$PHP_OBSERVER_FLOOR" != "no"; then
  PHP_NEW_EXTENSION(observer_floor, observer_floor.c, $ext_shared)
fi
