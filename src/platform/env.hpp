// The process environment read as text: what the launcher's switches and directory variables are taken from.
#pragma once

#include <optional>
#include <string>

namespace dhv {

// The variable's value; none when it is unset or not valid UTF-8 (such a value is treated as unset).
std::optional<std::string> env_text(const char* name);

// Makes a relative path in the variable `name` absolute against the working directory, so that this process
// and the programs it starts elsewhere (umu-run runs in the game folder) name the same folder. Unset, empty
// and absolute values stay. Changes the environment: only for the start, before any other thread runs.
void make_env_path_absolute(const char* name);

}  // namespace dhv
