#pragma once

#include <stdexcept>
#include <string>

// The support library's error type: a runtime error carrying a message text.
class KException : public std::runtime_error {
  public:
    explicit KException(const std::string& message) : std::runtime_error(message) {}
    explicit KException(const char* message) : std::runtime_error(message) {}
};
