// A throwaway certificate authority and server certificates for TLS tests,
// made with the openssl command in a temporary folder.
#pragma once

#include <string>

#include "support/test_support.h"

namespace kestrune::testing {

class TestCertificates {
 public:
  TestCertificates();  // throws when the openssl command fails

  std::string ca() const { return dir_ / "ca.pem"; }       // the authority
  std::string key() const { return dir_ / "server.key"; }  // one key for every certificate
  std::string good() const { return dir_ / "good.pem"; }   // 127.0.0.1 and localhost
  std::string other_host() const { return dir_ / "other.pem"; }  // other.example only
  std::string expired() const { return dir_ / "expired.pem"; }   // 127.0.0.1, expired

 private:
  void Openssl(const std::string& command) const;
  TempDir dir_;
};

}  // namespace kestrune::testing
