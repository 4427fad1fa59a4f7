#pragma once
// A self-signed TLS certificate for "localhost" and 127.0.0.1, made at run
// time so that no key material lives in the repository.
#include <string>

namespace fakewa {

struct TLSCert {
  std::string CertPEM;
  std::string KeyPEM;
};

// Aborts on an OpenSSL failure: a test cannot go on without it.
TLSCert GenerateLocalhostCert();

}  // namespace fakewa
