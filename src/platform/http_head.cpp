/*
 * Builds an answer's head from its lines, then reads lengths and ranges out of the fields. Names
 * are lowered when stored and find_header lowers the name it is asked for, so a lookup is a plain
 * comparison. A value that does not parse counts as absent or as no match, not as an error.
 */
#include "platform/http_head.hpp"

#include <charconv>

#include "platform/strings.hpp"

namespace dhv::http::detail {

bool ResponseHead::take(std::string_view line) {
  if (line.substr(0, 5) == "HTTP/") {
    headers.clear();
    complete = false;
    status = 0;
    reason.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      long code = 0;
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
      if (ec == std::errc()) status = code;
      // from_chars leaves p behind the digits: "HTTP/1.1 404 Not Found" gives 404, then "Not
      // Found" once trimmed.
      reason = std::string(trim(std::string_view(p, rest.data() + rest.size() - p)));
    }
    return false;
  }
  std::string_view field = trim(line);
  if (field.empty()) {
    // A blank line after a 1xx status leaves complete false, since another head follows. A status
    // line without a readable code leaves 0, which does end the head.
    if (status >= 200 || status < 100) complete = true;
    return complete;
  }
  auto colon = field.find(':');
  if (colon != std::string_view::npos) {
    headers.emplace_back(ascii_lower(trim(field.substr(0, colon))),
                         std::string(trim(field.substr(colon + 1))));
  }
  return false;
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  std::string key = ascii_lower(name);
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> content_length(const Headers& headers) {
  auto enc = find_header(headers, "content-encoding");
  if (enc && !enc->empty() && ascii_lower(*enc) != "identity") return std::nullopt;
  auto len = find_header(headers, "content-length");
  if (!len) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(len->data(), len->data() + len->size(), v);
  // Digits must fill the whole value: "100x" gives no length instead of 100.
  if (ec != std::errc() || p != len->data() + len->size()) return std::nullopt;
  return v;
}

bool range_starts_at(const std::optional<std::string>& value, std::uint64_t from,
                     std::optional<std::uint64_t> to) {
  if (!value) return false;
  std::string_view v = trim(*value);
  if (v.substr(0, 6) != "bytes ") return false;
  v.remove_prefix(6);
  std::uint64_t first = 0, last = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), first);
  if (ec != std::errc() || p == v.data() + v.size() || *p != '-') return false;
  auto [q, ec2] = std::from_chars(p + 1, v.data() + v.size(), last);
  // q is tested against the end before it is read. "bytes 100-199/200" passes for from 100 with to
  // 199 or none, and fails with to 150.
  return ec2 == std::errc() && q != v.data() + v.size() && *q == '/' && first == from && last >= first &&
         (!to || last == *to);
}

}  // namespace dhv::http::detail
