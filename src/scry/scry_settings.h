#pragma once

#include "core/korvaphp_settings.h"

// The "quorix.scry.*" settings, as Scry reads them.
namespace Scry::Settings {

inline bool enabled() {
    return KORVAPHP_G(scry_enable);
}
inline bool collect_backtrace_exceptions() {
    return KORVAPHP_G(scry_collect_backtrace_exceptions);
}

}  // namespace Scry::Settings
