#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <re2/re2.h>

namespace KorvaPHP {
class PhpFunction;
}

namespace CT {

class Request;

// Which internal functions a trace records: the regular expressions of the configuration
// value "codetracing"/"functions", matched against a function's whole ident.
class Filter {
  public:
    bool load_filters();
    // Re-loads when the configuration changed since the last load.
    bool activate(const Request& request);
    bool function_match(const KorvaPHP::PhpFunction& function) const;

  private:
    uint32_t configurationId_ = 0;
    std::vector<std::unique_ptr<re2::RE2>> expressions_;
};

}  // namespace CT
