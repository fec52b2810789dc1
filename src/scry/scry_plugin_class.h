#pragma once

// Registers the PHP class ScryPlugin (only when Scry runs in this process).
void register_scry_plugin_class();
