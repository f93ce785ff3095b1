#pragma once
// The process environment for tests that dial loopback: proxy settings of the machine running
// them must not reach the service's clients.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace aster::testing {

// Sets (or unsets) environment variables for the life of the object.
class EnvGuard {
 public:
  EnvGuard() = default;
  // One variable, set (or unset, nullopt) at once.
  EnvGuard(const char* name, const std::optional<std::string>& value) { set(name, value); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  EnvGuard& set(const char* name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
    return *this;
  }
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Every proxy setting the clients might read, in both spellings.
inline constexpr const char* kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                                  "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};

// No proxy settings from the machine running the tests.
inline void clearProxyEnv(EnvGuard& g) {
  for (const char* n : kProxyVariables) g.set(n, std::nullopt);
}

// Clears the proxy settings for the life of the object: the tests dial loopback directly.
class NoProxyEnv {
 public:
  NoProxyEnv() { clearProxyEnv(guard_); }

 private:
  EnvGuard guard_;
};

}  // namespace aster::testing
