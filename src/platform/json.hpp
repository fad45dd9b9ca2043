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

// Documents from outside the process (page messages, service replies, manifests, stored state) are refused
// when their arrays and objects nest deeper than this: far beyond any real document, and shallow enough that
// nothing which walks a parsed tree recursively can run out of stack.
inline constexpr int MAX_JSON_DEPTH = 256;

// True when the text's arrays and objects nest deeper than `max_depth`. A linear scan that skips strings; it
// does not validate the document (the parser does that).
inline bool json_nests_deeper_than(std::string_view text, int max_depth = MAX_JSON_DEPTH) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The error text for a document refused by json_nests_deeper_than.
inline std::string json_depth_error(int max_depth = MAX_JSON_DEPTH) {
  return "document nests deeper than " + std::to_string(max_depth) + " levels";
}

// Parses a document without throwing; the error is nlohmann's message, or json_depth_error for a document
// nested beyond MAX_JSON_DEPTH.
template <class J = Json>
Result<J, std::string> parse_json(std::string_view text) {
  if (json_nests_deeper_than(text)) return err(json_depth_error());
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
inline OJson finite_or_null(double v) {
  return std::isfinite(v) ? OJson(v) : OJson(nullptr);
}

}  // namespace dhv
