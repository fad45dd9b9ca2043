// The window's permission set: which shell and plug-in operations ("plugin:<name>|<operation>") the page may
// call, from which window and origin, and the URL scope of the opener. Fixed at build time; checked on every
// such call.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace dhv::shell {

struct UrlScope {
  std::vector<std::string> allow;  // glob patterns; "*" matches any rest
  std::vector<std::string> deny;
};

struct PermissionSet {
  std::vector<std::string> windows;  // window label globs
  bool local_only = true;
  std::set<std::string, std::less<>> allowed;
  std::set<std::string, std::less<>> denied;
  std::map<std::string, UrlScope, std::less<>> scopes;  // keyed by operation

  // Steps 1-3 of a call: the operation is granted, the window and page qualify, a URL (when given) is in
  // scope. The error is the text the page receives.
  Result<void, std::string> check(std::string_view operation, std::string_view window_label, bool local_page,
                                  const std::optional<std::string>& url = std::nullopt) const;
};

Result<PermissionSet, std::string> parse_permissions(std::string_view json_text);
std::string not_allowed(std::string_view operation);
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace dhv::shell
