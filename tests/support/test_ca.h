#pragma once
// A throwaway certificate authority and server certificates signed by it, made
// with the openssl command line.

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace testsupport {

struct TestCertificates {
  std::string caFile;    // PEM, the CA certificate (the trusted root for clients)
  std::string certFile;  // PEM, the server certificate
  std::string keyFile;   // PEM, the server key (unencrypted, mode 0600)
};

struct TestCa {
  std::string caFile;   // PEM, the CA certificate
  std::string keyFile;  // PEM, its key
};

// Throws std::runtime_error when openssl fails. Files are written below dir.
TestCa makeTestCa(const TempDir& dir, const std::string& prefix);

// A server certificate from `ca` valid for `names`, subjectAltName entries such
// as "DNS:localhost" or "IP:127.0.0.1"; the first one, without its kind, is also
// its common name. Throws as makeTestCa does.
TestCertificates issueServerCertificate(const TestCa& ca, const TempDir& dir, const std::string& prefix,
                                        const std::vector<std::string>& names);

inline constexpr const char* kDefaultCertificateNames = "DNS:localhost,IP:127.0.0.1";

// A new CA and one server certificate from it, valid for `names` (comma-separated
// subjectAltName entries).
TestCertificates makeTestCertificates(const TempDir& dir, const std::string& prefix = "test",
                                      const std::string& names = kDefaultCertificateNames);

}  // namespace testsupport
