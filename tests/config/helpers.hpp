#pragma once
// Small fixtures for the configuration tests: environment, working directory, temp files, logs
// (the test kit's, but for the working directory).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "support/env.hpp"
#include "support/logs.hpp"
#include "support/temp_dir.hpp"

namespace aster::testing {

// One environment variable set (or unset) for the life of the object.
using EnvVar = EnvGuard;

// Changes the working directory and restores it.
class Chdir {
 public:
  explicit Chdir(const std::filesystem::path& to) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(to);
  }
  ~Chdir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// Captures log lines while alive.

}  // namespace aster::testing
