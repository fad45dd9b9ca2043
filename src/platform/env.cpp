/*
 * Reads variables with getenv and rewrites a relative path in place, so "data" under /home/u
 * becomes /home/u/data, or stays as it was when the working directory cannot be read.
 */
#include "platform/env.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/utf8.hpp"

namespace dhv {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

void make_env_path_absolute(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || *v == '/') return;
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return;
  ::setenv(name, (cwd / v).c_str(), 1);
}

}  // namespace dhv
