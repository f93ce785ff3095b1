#pragma once
// Temporary folders for tests and benchmarks: fresh, named after what they hold, removed with
// everything in them at the end.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace aster::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "aster-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string dir() const { return path_.string(); }
  // Writes a file below the folder (making its folders) and returns its path.
  std::string write(const std::string& name, const std::string& content) const {
    auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

// A temporary folder holding a configuration file, config.yml.
class TempConfig {
 public:
  explicit TempConfig(const std::string& yaml, const std::string& prefix = "aster-e2e") : dir_(prefix) {
    path_ = dir_.write("config.yml", yaml);
  }
  // The configuration file.
  std::string path() const { return path_; }
  std::string dir() const { return dir_.dir(); }

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace aster::testing
