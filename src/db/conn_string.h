#pragma once
// The database connection string built from the configuration's database keys.
// Pure functions; safe for concurrent use.

#include <cstdint>
#include <string>

namespace db {

struct ConnSettings {
  std::string host;
  std::int64_t port = 0;
  std::string user;
  std::string password;
  std::string dbname;
  std::string sslmode;
};

// "host=... port=... user=... password=... dbname=... sslmode=...", keywords in that
// order. Plain values are written as they are; a value that is empty or holds white
// space, a single quote or a backslash is single-quoted with \ before ' and \, so no
// value can end early or smuggle in another keyword. The port is decimal.
std::string buildConnString(const ConnSettings& settings);

}  // namespace db
