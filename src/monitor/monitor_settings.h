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

}  // namespace Monitor::Settings
