// The one error type that file, settings, XML and conversion operations throw.
// The transport and S3 layers never throw; they return flags and error codes.
#pragma once

#include <stdexcept>
#include <string>

namespace kestrune {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace kestrune
