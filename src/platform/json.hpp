// JSON helpers over nlohmann-json: Json sorts object keys, OJson keeps the written order.
#pragma once

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace dhv {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Parses a document without throwing; the error is nlohmann's message.
template <class J = Json>
Result<J, std::string> parse_json(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
}

// Compact text; invalid UTF-8 inside strings is replaced rather than thrown on.
template <class J>
std::string dump_json(const J& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// A float as JSON: a number, or null when it is not finite.
inline OJson finite_or_null(double v) { return std::isfinite(v) ? OJson(v) : OJson(nullptr); }

}  // namespace dhv
