/*
 * Runs the openssl command to make a self-signed CA and then server certificates signed by it,
 * passing everything between the steps as files below the caller's TempDir. The returned structs
 * hold only paths, so they are of use only while that directory exists. A CA has to be made before
 * a certificate can be issued from it, and one CA can serve several calls if each has its own
 * prefix, since the prefix names the files.
 */
#include "support/test_ca.h"

#include <sys/stat.h>

#include <algorithm>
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

TestCa makeTestCa(const TempDir& dir, const std::string& prefix) {
  TestCa ca;
  ca.caFile = dir.file(prefix + "-ca.pem");
  ca.keyFile = dir.file(prefix + "-ca.key");
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca.keyFile, "-out", ca.caFile, "-days",
           "3650", "-subj", "/CN=" + prefix + " test CA", "-addext", "basicConstraints=critical,CA:TRUE",
           "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  return ca;
}

TestCertificates issueServerCertificate(const TestCa& ca, const TempDir& dir, const std::string& prefix,
                                        const std::vector<std::string>& names) {
  TestCertificates c;
  c.caFile = ca.caFile;
  c.certFile = dir.file(prefix + "-server.pem");
  c.keyFile = dir.file(prefix + "-server.key");
  std::string csr = dir.file(prefix + "-server.csr");
  std::string altNames;
  for (const std::string& name : names) altNames += (altNames.empty() ? "" : ",") + name;
  std::string ext = dir.write(prefix + "-server.ext",
                              "subjectAltName=" + altNames + "\n"
                              "basicConstraints=CA:FALSE\n"
                              "keyUsage=digitalSignature,keyEncipherment\n"
                              "extendedKeyUsage=serverAuth\n");
  // The common name is the first name, as clients fall back to it without a
  // subjectAltName of the host's kind.
  const std::string first = names.empty() ? prefix + " test server" : names.front().substr(names.front().find(':') + 1);
  // "DNS:localhost" gives the common name localhost; a name without a colon is taken whole, as
  // npos + 1 wraps to 0.
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", c.keyFile, "-out", csr, "-subj", "/CN=" + first});
  // The extensions come from the ext file at signing time; the request made above carries none.
  openssl({"x509", "-req", "-in", csr, "-CA", ca.caFile, "-CAkey", ca.keyFile, "-CAcreateserial", "-out",
           c.certFile, "-days", "3650", "-extfile", ext});
  ::chmod(c.keyFile.c_str(), 0600);
  return c;
}

TestCertificates makeTestCertificates(const TempDir& dir, const std::string& prefix, const std::string& names) {
  std::vector<std::string> list;
  for (std::size_t start = 0; start <= names.size();) {
    const std::size_t comma = std::min(names.find(',', start), names.size());
    list.push_back(names.substr(start, comma - start));
    start = comma + 1;
  }
  return issueServerCertificate(makeTestCa(dir, prefix), dir, prefix, list);
}

}  // namespace testsupport
