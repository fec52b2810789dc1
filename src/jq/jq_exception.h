#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace KorvaPHP::JQ {

// What went wrong; each kind selects its own PHP exception class. A daemon's
// refusal may carry any number: kinds outside this list select the catch-all class.
enum class Error : std::uint8_t {
    InvalidArgument = 1,
    InvalidMethod = 2,
    NotInitialized = 3,
    ServerError = 4,
    NetworkError = 6,
    Timeout = 7,
};

// Every failure of the Job Queue; the PHP methods turn it into a PHP exception.
class Exception : public std::runtime_error {
  public:
    Exception(Error kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Error kind() const { return kind_; }

  private:
    Error kind_;
};

}  // namespace KorvaPHP::JQ
