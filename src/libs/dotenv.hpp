#pragma once
// Reader for settings files in the common ".env" form:
//   # comment
//   export KEY=value            (or KEY: value)
//   KEY='literal'  KEY="esc\n ${OTHER}"  KEY=bare value # comment
// References ($NAME, ${NAME}) see only keys defined earlier in the same text;
// the process environment is never consulted. Error texts name the line or
// the key, never a value: the file holds a password.
#include <map>
#include <string>
#include <string_view>

#include "tessera/util/result.hpp"

namespace lintas {

using EnvMap = std::map<std::string, std::string>;

tessera::Result<EnvMap> ParseEnv(std::string_view text);

}  // namespace lintas
