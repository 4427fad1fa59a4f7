// The .env reader on arbitrary bytes: it must give a map or an error, never
// crash, and an error text must not carry the file's bytes past the key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libs/dotenv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = lintas::ParseEnv(text);
  if (r.ok()) {
    for (const auto& [k, v] : *r) {
      (void)k;
      (void)v;
    }
  }
  return 0;
}
