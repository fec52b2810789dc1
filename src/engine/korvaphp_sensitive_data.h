#pragma once

#include <cstdint>

#include "core/php_engine.h"

namespace KorvaPHP {

class Globals;

// Keeps arguments of parameters marked #[SensitiveParameter] out of everything
// the extension collects: they are replaced by QuorixSensitiveValue objects.
class SensitiveDataHandler {
  public:
    explicit SensitiveDataHandler(Globals& globals);
    static SensitiveDataHandler* instance();

    bool minit();
    void mshutdown() {}
    bool activate() { return true; }
    bool rinit() { return true; }
    void rshutdown() {}
    void deactivate() {}

    // Whether argument `index` (from 0) of the call goes to a sensitive parameter.
    bool is_sensitive_param(const zend_execute_data* executeData, uint32_t index) const;
    // Whether the local variable `name` of a user function is one of its parameters marked
    // #[SensitiveParameter] (a variadic one included).
    bool is_sensitive_variable(const zend_function& function, const zend_string* name) const;
    // `out` becomes a new QuorixSensitiveValue holding `value`.
    void mask(zval* out, zval* value) const;

  private:
    Globals& globals_;
    zend_class_entry* sensitiveValueClass_ = nullptr;
};

}  // namespace KorvaPHP
