#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/php_engine.h"

namespace Scry {

// The engine marks every object destructed when it handles a fatal error, so that no
// destructor runs while it bails out of the request. A fatal error of plugin code ends only
// that code: the page's objects that still awaited their destructor when the error was raised
// get it back once the sandbox has caught the bailout.
class PageDestructors {
  public:
    // Registers the error observer that sees fatal errors before the engine handles them.
    static void minit();

    // Watches for fatal errors while plugin code runs; returns what was watched before.
    static PageDestructors* watch(PageDestructors* watcher);
    // Takes back the marks the engine set since the last fatal error seen.
    void restore();

  private:
    static void observe_error(int type, zend_string* file, uint32_t line, zend_string* message);
    void remember();

    // Handle and object of every object still awaiting its destructor.
    std::vector<std::pair<uint32_t, zend_object*>> pending_;
};

}  // namespace Scry
