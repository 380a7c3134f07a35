#include <fstream>
#include <sstream>

#include "config/django_config.h"
#include "db/conn_string.h"
#include "json/config_reader.h"
#include "shared/file_exists.h"

namespace api {

namespace {

constexpr int kMaxOpenConnections = 20;

// A read error is deliberately not reported: the contents are then empty and the
// JSON reader's complaint about empty input becomes the start-up error.
std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {};
  return std::move(ss).str();
}

}  // namespace

util::Error parseConfig(std::string_view text, DjangoConfig& config) {
  const json::FieldBinding fields[] = {
      {"key", &config.Key},       {"natsurl", &config.NatsURL}, {"user", &config.User},
      {"pass", &config.Pass},     {"host", &config.Host},       {"port", &config.Port},
      {"dbname", &config.DBName}, {"sslmode", &config.SSLMode}, {"stop_timeout", &config.StopTimeout},
      {"queue", &config.Queue},   {"metrics", &config.Metrics},
  };
  return json::readObjectInto(text, fields);
}

LoadedConfig GetConfig(const std::string& path) {
  LoadedConfig out;
  std::string file = path;
  if (file.empty()) {
    if (!shared::FileExists(kDefaultConfigPath)) {
      out.error = util::Error("unable to find config file");
      return out;
    }
    file = kDefaultConfigPath;
  }

  if (auto err = parseConfig(readWholeFile(file), out.config); err) {
    out.error = err;
    return out;
  }

  const DjangoConfig& c = out.config;
  auto pool = db::Pool::create(db::buildConnString(
      db::ConnSettings{c.Host, c.Port, c.User, c.Pass, c.DBName, c.SSLMode}));
  if (!pool) {
    out.error = pool.error();
    return out;
  }
  if (auto err = (*pool)->ping(); err) {
    out.error = err;
    return out;  // the pool closes as its last reference goes
  }
  (*pool)->setMaxOpen(kMaxOpenConnections);
  out.pool = std::move(*pool);
  return out;
}

}  // namespace api
