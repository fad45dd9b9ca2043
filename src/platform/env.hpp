// The process environment read as text: what the launcher's switches and directory variables are taken from.
#pragma once

#include <optional>
#include <string>

namespace dhv {

// The variable's value; none when it is unset or not valid UTF-8 (such a value is treated as unset).
std::optional<std::string> env_text(const char* name);

}  // namespace dhv
