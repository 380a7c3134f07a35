#pragma once
// A throwaway certificate authority and a server certificate signed by it, made with
// the openssl command line. Valid for DNS:localhost and IP:127.0.0.1 unless other
// names are given.

#include <string>

#include "support/temp_dir.h"

namespace testsupport {

struct TestCertificates {
  std::string caFile;    // PEM, the CA certificate (the trusted root for clients)
  std::string certFile;  // PEM, the server certificate
  std::string keyFile;   // PEM, the server key (unencrypted, mode 0600)
};

inline constexpr const char* kDefaultCertificateNames = "DNS:localhost,IP:127.0.0.1";

// Throws std::runtime_error when openssl fails. Files are written below dir.
// names: the server certificate's subjectAltName, e.g. "IP:127.0.0.2"; the first
// one, without its kind, is also its common name.
TestCertificates makeTestCertificates(const TempDir& dir, const std::string& prefix = "test",
                                      const std::string& names = kDefaultCertificateNames);

}  // namespace testsupport
