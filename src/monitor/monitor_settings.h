#pragma once

#include <cstdint>

#include "core/korvaphp_settings.h"

// The "quorix.monitor.*" settings, as monitoring reads them.
namespace Monitor::Settings {

inline bool enabled() {
    return KORVAPHP_G(monitor_enable);
}
// The KorvaPHP::SuperglobalBits of the superglobals sent with events.
inline uint64_t report_super_globals() {
    return KORVAPHP_G(monitor_report_super_globals);
}
// Events one rule other than a custom-event rule may send in one request; those beyond are
// counted, not sent. 0: no cap.
inline zend_long max_events_per_rule() {
    return KORVAPHP_G(monitor_max_events_per_rule);
}

}  // namespace Monitor::Settings
