// TempDir: a fresh directory under the system's temporary directory, removed with its
// contents when the object goes. Paths stay short, for Unix socket names (< 108 bytes).
#pragma once

#include <filesystem>

namespace qurel::link_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qurel::link_test
