/*
 * Makes a uniquely named directory, hands out paths below it and removes the whole tree with the
 * owning object. An empty path_ marks an object that owns nothing; a move leaves its source so,
 * which keeps the tree from being removed twice.
 */
#include "support/temp_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/natsapi-XXXXXX";
  // mkdtemp replaces the X's inside tmpl itself, so tmpl holds the real path afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& contents) const {
  std::string p = file(name);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out) throw std::runtime_error("cannot write " + p);
  return p;
}

void TempDir::chownTo(const std::string& user) const {
  passwd* pw = getpwnam(user.c_str());
  if (pw == nullptr) throw std::runtime_error("no user " + user);
  // The iterator does not visit path_ itself, hence the chown after the loop. lchown changes a
  // symbolic link, not its target.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path_)) {
    (void)!lchown(entry.path().c_str(), pw->pw_uid, pw->pw_gid);
  }
  (void)!chown(path_.c_str(), pw->pw_uid, pw->pw_gid);
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, not as an error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testsupport
