#pragma once

// Module start and end of the Job Queue: registers its PHP classes (only where the
// Job Queue runs in this SAPI) and releases what they hold.
namespace KorvaPHP::JQ {

bool minit();
void mshutdown();

}  // namespace KorvaPHP::JQ
