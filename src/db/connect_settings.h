#pragma once
// Turning a connection string into the keywords the pool connects with. Internal to
// src/db; pure functions apart from defaultTrustedRootsFile (environment).

#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace db {

using Keywords = std::vector<std::pair<std::string, std::string>>;

// The keywords that the string sets, in the client's order, with their values
// unquoted; the client's own parse error (without its trailing newline) on failure.
util::Result<Keywords> parseConnString(const std::string& connString);

// Given as sslrootcert when the certificate must not be verified: a path that cannot
// exist, so a root.crt in the user's ~/.postgresql (or PGSSLROOTCERT) is never
// picked up and turns "require" into verification.
inline constexpr const char* kNoRootCertFile = "/dev/null/no-root-certificate";

// Seconds a connection attempt may take when the string sets no connect_timeout.
inline constexpr const char* kDefaultConnectTimeout = "10";

// Maps the accepted sslmode values onto the client's settings, adds
// client_encoding=UTF8, and connect_timeout=kDefaultConnectTimeout unless the
// string gives one:
//   disable                -> sslmode=disable
//   require, empty, unset  -> sslmode=require, sslrootcert=kNoRootCertFile
//   verify-ca, verify-full -> the same mode, sslrootcert=trustedRootsFile unless the
//                             string names one
// Any other sslmode: an error naming it and the four accepted values.
// When host or hostaddr lists several servers, also target_session_attrs=read-write
// unless the string sets it, so that only a server that accepts writes is kept.
util::Result<Keywords> connectKeywords(const Keywords& parsed, const std::string& trustedRootsFile);

// The CA file of OpenSSL's default verify paths: $SSL_CERT_FILE when set and not
// empty, otherwise the compiled-in default file.
std::string defaultTrustedRootsFile();

}  // namespace db
