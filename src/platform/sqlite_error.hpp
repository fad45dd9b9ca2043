// An SQLite failure as the wrapper reports it: result code and message, either of which may be missing.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>

namespace dhv {

struct SqliteError {
  std::optional<int> code;
  std::optional<std::string> message;

  // "msg (code N)", "an SQLite error (code N)", "msg" or "an SQLite error".
  std::string to_string() const {
    if (code && message) return fmt::format("{} (code {})", *message, *code);
    if (code) return fmt::format("an SQLite error (code {})", *code);
    if (message) return *message;
    return "an SQLite error";
  }
};

}  // namespace dhv
