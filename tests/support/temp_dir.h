#pragma once
// A temporary directory removed (recursively) when the object is destroyed.

#include <string>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  TempDir(TempDir&&) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file below the directory and returns its path.
  std::string write(const std::string& name, const std::string& contents) const;
  // Hands the directory (recursively) to a user, e.g. "postgres". Needs root.
  void chownTo(const std::string& user) const;

 private:
  std::string path_;
};

std::string readFile(const std::string& path);

}  // namespace testsupport
