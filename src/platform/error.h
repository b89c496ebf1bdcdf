// The one error type that file, settings, XML and conversion operations throw.
// The transport and S3 layers report a failed request by flags and error
// codes; what they throw (a stream used the wrong way, a reply that is no
// document) is caught at the transfer thread's edge and becomes a failed
// transfer.
#pragma once

#include <stdexcept>
#include <string>

namespace kestrune {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace kestrune
