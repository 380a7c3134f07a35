#include "db/connect_settings.h"

#include <libpq-fe.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>

namespace db {

namespace {

struct ConninfoFree {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};

std::string trimNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

const std::string* find(const Keywords& kw, const std::string& key) {
  for (const auto& [k, v] : kw) {
    if (k == key) return &v;
  }
  return nullptr;
}

void set(Keywords& kw, const std::string& key, const std::string& value) {
  for (auto& [k, v] : kw) {
    if (k == key) {
      v = value;
      return;
    }
  }
  kw.emplace_back(key, value);
}

// The client reads host and hostaddr as comma-separated lists, one server each.
bool listsSeveralHosts(const Keywords& kw) {
  for (const char* key : {"host", "hostaddr"}) {
    const std::string* value = find(kw, key);
    if (value != nullptr && value->find(',') != std::string::npos) return true;
  }
  return false;
}

}  // namespace

util::Result<Keywords> parseConnString(const std::string& connString) {
  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, ConninfoFree> opts(PQconninfoParse(connString.c_str(), &err));
  if (!opts) {
    std::string msg = err != nullptr ? trimNewlines(err) : "out of memory";
    if (err != nullptr) PQfreemem(err);
    return util::Error(msg);
  }
  Keywords kw;
  for (const PQconninfoOption* o = opts.get(); o->keyword != nullptr; ++o) {
    if (o->val != nullptr) kw.emplace_back(o->keyword, o->val);
  }
  return kw;
}

util::Result<Keywords> connectKeywords(const Keywords& parsed, const std::string& trustedRootsFile) {
  Keywords kw = parsed;
  // Of a primary and its standbys only one takes writes, and it may be any of
  // them after a failover: let the client pick it.
  if (listsSeveralHosts(parsed) && find(parsed, "target_session_attrs") == nullptr) {
    set(kw, "target_session_attrs", "read-write");
  }
  const std::string* mode = find(parsed, "sslmode");
  const std::string value = mode != nullptr ? *mode : std::string();
  if (value == "disable") {
    // nothing to add
  } else if (value == "require" || value.empty()) {
    set(kw, "sslmode", "require");
    set(kw, "sslrootcert", kNoRootCertFile);
  } else if (value == "verify-ca" || value == "verify-full") {
    if (find(parsed, "sslrootcert") == nullptr) set(kw, "sslrootcert", trustedRootsFile);
  } else {
    return util::Error("invalid sslmode \"" + value +
                       "\": accepted values are disable, require, verify-ca, verify-full");
  }
  // Without a limit an attempt on a host that drops packets takes minutes, with a
  // statement waiting for it.
  if (find(parsed, "connect_timeout") == nullptr) set(kw, "connect_timeout", kDefaultConnectTimeout);
  set(kw, "client_encoding", "UTF8");
  return kw;
}

std::string defaultTrustedRootsFile() {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  if (env != nullptr && *env != '\0') return env;
  return X509_get_default_cert_file();
}

}  // namespace db
