#include "support/certificates.h"

#include <stdexcept>

namespace kestrune::testing {

void TestCertificates::Openssl(const std::string& command) const {
  ProcessResult r = RunProcess("/bin/sh", {"-c", "openssl " + command}, dir_.path());
  if (r.exit_status != 0) throw std::runtime_error("openssl " + command + ": " + r.err);
}

TestCertificates::TestCertificates() {
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  Openssl("req -x509 " + ec + " -keyout ca.key -out ca.pem -subj '/CN=Kestrune Test CA' -days 2");
  Openssl("req " + ec + " -keyout server.key -out server.csr -subj '/CN=localhost'");
  WriteFile(dir_ / "good.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  WriteFile(dir_ / "other.ext", "subjectAltName=DNS:other.example\n");
  const std::string sign = "x509 -req -in server.csr -CA ca.pem -CAkey ca.key ";
  Openssl(sign + "-set_serial 2 -days 2 -extfile good.ext -out good.pem");
  Openssl(sign + "-set_serial 3 -days 2 -extfile other.ext -out other.pem");
  Openssl(sign + "-set_serial 4 -days -1 -extfile good.ext -out expired.pem");
}

}  // namespace kestrune::testing
