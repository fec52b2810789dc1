#pragma once

#include <cstdint>

#include "core/php_engine.h"
#include "scry/scry_function.h"

namespace KorvaPHP {
class PhpFrame;
}

// One running call of a traced user function, as the PHP array that plugin callables
// receive: name, arguments, $this, and once the call ends its return value or exception,
// local variables and durations. The array is built when first asked for and built anew
// whenever PHP code kept a copy of it: Scry never writes into an array PHP code shares.
class ScryCallContext {
  public:
    ScryCallContext(ScryUserFunction& function, const KorvaPHP::PhpFrame& frame);
    ~ScryCallContext();
    ScryCallContext(const ScryCallContext&) = delete;
    ScryCallContext& operator=(const ScryCallContext&) = delete;

    // Made once per process (module start): the array's keys.
    static void minit();

    // The call's frame can still be read: live, with execute data, not a code frame.
    bool valid() const;
    bool isPrepared() const;
    bool prepare();
    bool collectArguments();
    // Writes the results of the call: `exception` (or null) and the call's times so far.
    bool update(zend_object* exception, const ScryCallTimer::Times& times);
    // Captures the local variables of the returning call from its symbol table.
    bool collectLocals(HashTable* table);
    // The plugin object of the callable about to run.
    void setExtension(zval* plugin);

    zval* array() { return &context_; }
    const KorvaPHP::PhpFrame& frame() const { return frame_; }

  private:
    void put(int key, zval* value);

    ScryUserFunction& function_;
    const KorvaPHP::PhpFrame& frame_;
    bool valid_;
    bool prepared_ = false;
    zval context_;
    zval arguments_;
    zval locals_;
};
