/*
 * Decides whether a page's call may go ahead, using rules read from JSON text. parse_permissions
 * builds the PermissionSet; its check then tests operation, window, page origin and URL scope in
 * that order and stops at the first failure. Each refusal carries the same not_allowed text, so
 * the caller can't tell which test failed.
 */
#include "shell/permissions.hpp"

#include <fmt/format.h>
#include <fnmatch.h>

namespace dhv::shell {

std::string not_allowed(std::string_view operation) {
  return fmt::format("Command {} not allowed by ACL", operation);
}

// With flags 0 a `*` also matches `/`, so one star can span a whole URL path. An fnmatch error
// counts as no match.
bool glob_match(std::string_view pattern, std::string_view text) {
  return fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), 0) == 0;
}

namespace {

// A URL's scheme is case-insensitive ("HTTPS:" is "https:"), the rest is not; so the scheme alone is folded
// to lower case before a scope pattern sees it. A text without a valid scheme is left as it is.
std::string fold_scheme(std::string_view url) {
  std::string folded(url);
  const auto colon = url.find(':');
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (colon == std::string_view::npos || colon == 0 || !letter(url[0])) return folded;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return folded;
    if (c >= 'A' && c <= 'Z') folded[i] = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

bool in_url_scope(std::string_view pattern, std::string_view url) {
  return glob_match(fold_scheme(pattern), fold_scheme(url));
}

}  // namespace

Result<void, std::string> PermissionSet::check(std::string_view operation, std::string_view window_label,
                                               bool local_page, const std::optional<std::string>& url) const {
  // Deny wins: an operation in both sets is refused.
  if (!allowed.contains(operation) || denied.contains(operation)) return err(not_allowed(operation));
  bool window_ok = false;
  for (const auto& w : windows) window_ok = window_ok || glob_match(w, window_label);
  if (!window_ok || (local_only && !local_page)) return err(not_allowed(operation));
  // Without a scopes entry the URL is ignored. With one, a URL must be given, match no deny
  // pattern and match an allow pattern, so an empty allow list refuses every URL.
  if (auto s = scopes.find(operation); s != scopes.end()) {
    if (!url) return err(not_allowed(operation));
    for (const auto& d : s->second.deny) {
      if (in_url_scope(d, *url)) return err(not_allowed(operation));
    }
    bool in_scope = false;
    for (const auto& a : s->second.allow) in_scope = in_scope || in_url_scope(a, *url);
    if (!in_scope) return err(not_allowed(operation));
  }
  return {};
}

Result<PermissionSet, std::string> parse_permissions(std::string_view json_text) {
  auto parsed = parse_json(json_text);
  if (!parsed) return err("Invalid permission set: " + parsed.error());
  try {
    const Json& j = parsed.value();
    PermissionSet p;
    // at() throws when "windows" or "allow" is missing, and the catch below turns that into the
    // error; the other keys have defaults.
    p.windows = j.at("windows").get<std::vector<std::string>>();
    p.local_only = j.value("local", true);
    for (const auto& a : j.at("allow")) p.allowed.insert(a.get<std::string>());
    const Json denied = j.value("deny", Json::array());
    for (const auto& d : denied) p.denied.insert(d.get<std::string>());
    // Kept in a named variable because items() only refers to the object it walks, which must
    // outlive the loop.
    const Json scopes = j.value("scopes", Json::object());
    for (const auto& [op, scope] : scopes.items()) {
      p.scopes[op] = UrlScope{scope.value("allow", std::vector<std::string>{}),
                              scope.value("deny", std::vector<std::string>{})};
    }
    return p;
  } catch (const std::exception& e) {
    return err(std::string("Invalid permission set: ") + e.what());
  }
}

}  // namespace dhv::shell
