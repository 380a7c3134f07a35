#include <algorithm>
#include <chrono>

#include "config/django_config.h"
#include "db/conn_string.h"
#include "json/config_reader.h"
#include "shared/file_exists.h"
#include "util/quote.h"
#include "util/read_file.h"

namespace api {

namespace {

constexpr int kMaxOpenConnections = 20;

// The name is a token of the protocol's SUB line, and anything invisible in it
// would only show up as a group that no other instance joins: no blank, no
// other space, no control or format character (the JSON reader has already
// refused ill-formed UTF-8).
bool validQueueName(std::string_view name) {
  while (!name.empty()) {
    char32_t cp = 0;
    const std::size_t n = util::decodeUtf8(name, cp);
    if (n == 0 || cp == U' ' || !util::isPrintable(cp)) return false;
    name.remove_prefix(n);
  }
  return true;
}

}  // namespace

util::Error parseConfig(std::string_view text, DjangoConfig& config) {
  const json::FieldBinding fields[] = {
      {"key", &config.Key},       {"natsurl", &config.NatsURL}, {"user", &config.User},
      {"pass", &config.Pass},     {"host", &config.Host},       {"port", &config.Port},
      {"dbname", &config.DBName}, {"sslmode", &config.SSLMode}, {"stop_timeout", &config.StopTimeout},
      {"queue", &config.Queue},   {"metrics", &config.Metrics}, {"db_wait", &config.DbWait},
      {"group_statements", &config.GroupStatements},
  };
  if (auto err = json::readObjectInto(text, fields); err) return err;
  if (config.StopTimeout < 0) {
    return util::Error("json: cannot read negative number into key \"stop_timeout\": expected a non-negative integer");
  }
  if (config.DbWait < 0) {
    return util::Error("json: cannot read negative number into key \"db_wait\": expected a non-negative integer");
  }
  if (!validQueueName(config.Queue)) {
    std::string text = "queue: the queue group name ";
    util::appendQuoted(text, config.Queue);
    return util::Error(text + " holds white space or a control character");
  }
  return util::Error();
}

LoadedConfig GetConfig(const std::string& path, db::NoticeSink notices) {
  LoadedConfig out;
  std::string file = path;
  if (file.empty()) {
    if (!shared::FileExists(kDefaultConfigPath)) {
      out.error = util::Error("unable to find config file");
      return out;
    }
    file = kDefaultConfigPath;
  }

  // A read error is deliberately not reported: the contents are then empty and the
  // JSON reader's complaint about empty input becomes the start-up error.
  if (auto err = parseConfig(util::readFile(file), out.config); err) {
    out.error = err;
    return out;
  }

  const DjangoConfig& c = out.config;
  auto pool = db::Pool::create(db::buildConnString(
      db::ConnSettings{c.Host, c.Port, c.User, c.Pass, c.DBName, c.SSLMode}), std::move(notices));
  if (!pool) {
    out.error = pool.error();
    return out;
  }
  if (auto err = (*pool)->ping(); err) {
    out.error = err;
    return out;  // the pool closes as its last reference goes
  }
  (*pool)->setMaxOpen(kMaxOpenConnections);
  const std::int64_t longest = db::HoldRule::kLongestHold.count();
  (*pool)->setHoldFor(std::chrono::seconds(std::min(c.DbWait, longest)));
  out.pool = std::move(*pool);
  return out;
}

}  // namespace api
