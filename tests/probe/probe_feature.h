#pragma once

// A recording feature compiled into test builds only (QUORIX_TEST_PROBE): when
// the file "quorix-probe.log" exists in "quorix.tmp_dir", it registers with every
// engine hook and appends one line per event it sees, so that tests can check
// callback order, forced ends and bailouts without a real feature.

namespace KorvaPHP {
class Request;
}

namespace TestProbe {

void activate(KorvaPHP::Request& request);
void rshutdown(KorvaPHP::Request& request);
void deactivate();

}  // namespace TestProbe
