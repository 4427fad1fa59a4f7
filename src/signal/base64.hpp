#pragma once
// Standard Base64 with padding, as the stored records use it.
#include <string>
#include <string_view>

namespace tessera::libsignal {

// Appends the Base64 form of in to out.
void AppendBase64(std::string& out, std::string_view in);
inline std::string Base64(std::string_view in) {
  std::string out;
  AppendBase64(out, in);
  return out;
}
// Decodes padded Base64; false on any other input.
bool Unbase64(std::string_view in, std::string* out);

}  // namespace tessera::libsignal
