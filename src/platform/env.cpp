#include "platform/env.hpp"

#include <cstdlib>

#include "platform/utf8.hpp"

namespace dhv {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace dhv
