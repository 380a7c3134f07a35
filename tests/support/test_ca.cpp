#include "support/test_ca.h"

#include <sys/stat.h>

#include <stdexcept>

#include "support/process.h"

namespace testsupport {

namespace {

void openssl(const std::vector<std::string>& args) {
  SpawnOptions opts;
  opts.argv = {"openssl"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  std::string out;
  int code = runCommand(opts, std::chrono::seconds(60), &out);
  if (code != 0) throw std::runtime_error("openssl failed: " + out);
}

}  // namespace

TestCertificates makeTestCertificates(const TempDir& dir, const std::string& prefix, const std::string& names) {
  TestCertificates c;
  c.caFile = dir.file(prefix + "-ca.pem");
  std::string caKey = dir.file(prefix + "-ca.key");
  c.certFile = dir.file(prefix + "-server.pem");
  c.keyFile = dir.file(prefix + "-server.key");
  std::string csr = dir.file(prefix + "-server.csr");
  std::string ext = dir.write(prefix + "-server.ext",
                              "subjectAltName=" + names + "\n"
                              "basicConstraints=CA:FALSE\n"
                              "keyUsage=digitalSignature,keyEncipherment\n"
                              "extendedKeyUsage=serverAuth\n");
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out", c.caFile, "-days",
           "3650", "-subj", "/CN=" + prefix + " test CA", "-addext", "basicConstraints=critical,CA:TRUE",
           "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  // The common name is the first name, as clients fall back to it without a
  // subjectAltName of the host's kind.
  const std::string first = names.substr(0, names.find(','));
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", c.keyFile, "-out", csr, "-subj",
           "/CN=" + first.substr(first.find(':') + 1)});
  openssl({"x509", "-req", "-in", csr, "-CA", c.caFile, "-CAkey", caKey, "-CAcreateserial", "-out",
           c.certFile, "-days", "3650", "-extfile", ext});
  ::chmod(c.keyFile.c_str(), 0600);
  return c;
}

}  // namespace testsupport
