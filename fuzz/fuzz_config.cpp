// Feeds arbitrary bytes to the configuration decoder over the defaults: every input must end in
// a value or an error, never a crash, a hang or a sanitizer report.
//
// The decoder's sources are compiled into this unit so that they carry the fuzzer's coverage
// instrumentation (the libraries are built without it); the linker then takes no copy of them
// from the configuration library.
#include "config/config.cpp"
#include "config/expand.cpp"
#include "config/yaml_decode.cpp"
#include "config/yaml_scalar.cpp"
#include "config/yaml_tree.cpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A few variables so references resolve and the typed-afresh paths are reached.
  ::setenv("FUZZ_PORT", "8080", 1);
  ::setenv("FUZZ_HOST", "127.0.0.1", 1);
  ::setenv("FUZZ_NULL", "null", 1);
  ::setenv("FUZZ_LIST", "[a, b]", 1);
  ::unsetenv("FUZZ_UNSET");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  aster::Config cfg = aster::defaults();
  aster::Status st = aster::Decode(std::string_view(reinterpret_cast<const char*>(data), size), cfg);
  if (!st.ok() && st.error().text.empty()) std::abort();  // every error says something
  return 0;
}
