/*
 * Joins the database settings into one keyword=value string, quoting a value only where the parser
 * would misread it.
 */
#include "db/conn_string.h"

namespace db {

namespace {

bool needsQuotes(const std::string& value) {
  // Unquoted, an empty password would give "password= dbname=x", and libpq, which skips blanks
  // after the equals sign, would take "dbname=x" as the password.
  if (value.empty()) return true;
  for (char c : value) {
    switch (c) {
      case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': case '\'': case '\\':
        return true;
      default:
        break;
    }
  }
  return false;
}

void appendValue(std::string& out, const std::string& value) {
  if (!needsQuotes(value)) {
    out += value;
    return;
  }
  out += '\'';
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
}

}  // namespace

std::string buildConnString(const ConnSettings& s) {
  std::string out;
  out += "host=";
  appendValue(out, s.host);
  out += " port=";
  out += std::to_string(s.port);
  out += " user=";
  appendValue(out, s.user);
  out += " password=";
  appendValue(out, s.password);
  out += " dbname=";
  appendValue(out, s.dbname);
  out += " sslmode=";
  appendValue(out, s.sslmode);
  return out;
}

}  // namespace db
