#include "engine/korvaphp_sensitive_data.h"

#include "core/korvaphp_globals.h"

#include "engine/korvaphp_sensitive_data_arginfo.h"

namespace {

zend_class_entry* sensitive_value_class = nullptr;

// The engine's own string: one kept here would not outlive the engine's interned strings,
// which an Apache reload frees and makes anew.
zend_string* value_property_name() {
    return ZSTR_KNOWN(ZEND_STR_VALUE);
}

}  // namespace

ZEND_METHOD(QuorixSensitiveValue, __construct) {
    zval* value = nullptr;
    ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_ZVAL(value)
    ZEND_PARSE_PARAMETERS_END();
    (void)return_value;
    zend_update_property_ex(sensitive_value_class, Z_OBJ_P(ZEND_THIS), value_property_name(), value);
}

ZEND_METHOD(QuorixSensitiveValue, getValue) {
    ZEND_PARSE_PARAMETERS_NONE();
    zval unused;
    zval* value = zend_read_property_ex(sensitive_value_class, Z_OBJ_P(ZEND_THIS), value_property_name(),
                                        false, &unused);
    RETURN_COPY_DEREF(value);
}

ZEND_METHOD(QuorixSensitiveValue, __debugInfo) {
    ZEND_PARSE_PARAMETERS_NONE();
    RETURN_EMPTY_ARRAY();
}

namespace KorvaPHP {

SensitiveDataHandler::SensitiveDataHandler(Globals& globals) : globals_(globals) {}

SensitiveDataHandler* SensitiveDataHandler::instance() {
    Globals* globals = Globals::instance();
    return globals ? globals->sensitiveDataHandler() : nullptr;
}

bool SensitiveDataHandler::minit() {
    // Into each new class table: Apache starts the module again, in the same process, on a reload.
    sensitive_value_class = register_class_QuorixSensitiveValue();
    sensitiveValueClass_ = sensitive_value_class;
    return true;
}

bool SensitiveDataHandler::is_sensitive_param(const zend_execute_data* executeData, uint32_t index) const {
    if (index >= ZEND_CALL_NUM_ARGS(executeData)) return false;
    const zend_function* function = executeData->func;
    if (!function->common.attributes) return false;
    const uint32_t declared = function->common.num_args;
    if (index >= declared && !(function->common.fn_flags & ZEND_ACC_VARIADIC)) return false;
    constexpr std::string_view kAttribute = "sensitiveparameter";
    return zend_get_parameter_attribute_str(function->common.attributes, kAttribute.data(), kAttribute.size(),
                                            index < declared ? index : declared) != nullptr;
}

bool SensitiveDataHandler::is_sensitive_variable(const zend_function& function,
                                                 const zend_string* name) const {
    if (!function.common.attributes || function.type == ZEND_INTERNAL_FUNCTION) return false;
    const uint32_t parameters =
        function.common.num_args + ((function.common.fn_flags & ZEND_ACC_VARIADIC) ? 1 : 0);
    constexpr std::string_view kAttribute = "sensitiveparameter";
    // Parameters are the first compiled variables, in their order.
    for (uint32_t i = 0; i < parameters && i < static_cast<uint32_t>(function.op_array.last_var); ++i) {
        if (zend_string_equals(function.op_array.vars[i], name)) {
            return zend_get_parameter_attribute_str(function.common.attributes, kAttribute.data(),
                                                    kAttribute.size(), i) != nullptr;
        }
    }
    return false;
}

void SensitiveDataHandler::mask(zval* out, zval* value) const {
    // What the constructor does, without a call through the engine: a call would be
    // observed like the script's own, from inside the hook that masks.
    object_init_ex(out, sensitiveValueClass_);
    zend_update_property_ex(sensitiveValueClass_, Z_OBJ_P(out), value_property_name(), value);
}

}  // namespace KorvaPHP
